/*
 * Turns the ban history into one HTML page. render_report() walks the records once, adding each
 * ban to a tally for its address, its network and its origin, and collecting the service names and
 * the active bans. The sorted service list then drives chart(), where a service's position picks
 * both its row of counts and its colour. The tallies pass through top() for ranking and table()
 * for markup. Text from the records goes through html_escape() on its way into the page.
 */
#include "report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "text.h"

namespace console {
namespace {

constexpr time_t hour = 3600;
// Caps the chart at 2161 columns: 90 days of 24 hours, plus the current hour.
constexpr time_t longest_chart = 90 * 24 * hour;

// What is summed up for one address, network or origin; seconds adds the time of separate bans, so
// overlapping bans count twice.
struct tally {
  std::size_t bans = 0;
  time_t seconds = 0;
  std::set<std::string> services;
};

// An empty service name is shown as "-", so the set {"", "sshd"} gives "-, sshd". That also makes
// text non-empty after the first name, which the separator test relies on.
std::string services_text(const std::set<std::string>& services) {
  std::string text;
  for (const std::string& s : services)
    text += (text.empty() ? "" : ", ") + (s.empty() ? "-" : s);
  return text;
}

// The `limit` largest tallies by bans, then by time banned.
std::vector<std::pair<std::string, tally>> top(const std::map<std::string, tally>& all,
                                               std::size_t limit) {
  // The map yields names in order and the sort is stable, so rows equal in both bans and seconds
  // stay in name order and the page does not shuffle between runs.
  std::vector<std::pair<std::string, tally>> sorted(all.begin(), all.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.bans != b.second.bans ? a.second.bans > b.second.bans
                                          : a.second.seconds > b.second.seconds;
  });
  if (sorted.size() > limit) sorted.resize(limit);
  return sorted;
}

// Formats SVG lengths and coordinates with two decimals, for example 1016 as "1016.00".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Bans per hour and service as stacked bars, the newest hour at the right.
std::string chart(const report_input& in, const std::vector<std::string>& services) {
  // Starting from now makes an empty history give a chart of one empty hour.
  time_t first = in.now;
  for (const ban_record& r : in.records)
    first = std::min(first, r.start);
  first = std::max(first, in.now - longest_chart);
  // Columns begin on whole hours since the epoch. With first at 7300 and now at 10900, start_hour
  // is 7200 and there are 3700 / 3600 + 1 = 2 columns.
  const time_t start_hour = first - first % hour;
  const std::size_t hours = static_cast<std::size_t>((in.now - start_hour) / hour) + 1;
  std::vector<std::vector<unsigned>> counts(services.size(), std::vector<unsigned>(hours, 0));
  for (const ban_record& r : in.records) {
    // Starts outside the window have no column and would index past the row.
    if (r.start < start_hour || r.start > in.now) continue;
    // The search requires services to be sorted and to hold the service of each record charted;
    // render_report() builds it from a set over the same records. Otherwise s could be the wrong
    // row or one past the last.
    const std::size_t s = static_cast<std::size_t>(
        std::lower_bound(services.begin(), services.end(), r.service) - services.begin());
    ++counts[s][static_cast<std::size_t>((r.start - start_hour) / hour)];
  }
  // Starts at 1 so that the bar heights never divide by zero.
  unsigned highest = 1;
  for (std::size_t h = 0; h < hours; ++h) {
    unsigned total = 0;
    for (const auto& row : counts)
      total += row[h];
    // The scale follows the tallest stack, not the largest single service, so that a full column
    // just reaches the top.
    highest = std::max(highest, total);
  }
  // The plot is 960 by 240, with 48 at the left for the scale and 24 below for the times. The
  // baseline is y = 240, as SVG's y grows downwards.
  const double width = 960, height = 240, left = 48, bottom = 24;
  const double step = width / static_cast<double>(hours);
  std::string svg = "<svg id=\"bans-per-hour\" width=\"" + number(left + width + 8) +
                    "\" height=\"" + number(height + bottom + 8) +
                    "\" role=\"img\" aria-label=\"bans per hour and service\">\n";
  svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(height) + "\" x2=\"" +
         number(left + width) + "\" y2=\"" + number(height) + "\" stroke=\"#555\"/>\n";
  svg += "<text x=\"" + number(left - 6) + "\" y=\"12\" text-anchor=\"end\">" +
         std::to_string(highest) + "</text>\n";
  svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(height) +
         "\" text-anchor=\"end\">0</text>\n";
  svg += "<text x=\"" + number(left) + "\" y=\"" + number(height + 18) + "\">" +
         html_escape(iso_time(start_hour)) + "</text>\n";
  svg += "<text x=\"" + number(left + width) + "\" y=\"" + number(height + 18) +
         "\" text-anchor=\"end\">" + html_escape(iso_time(in.now)) + "</text>\n";
  for (std::size_t h = 0; h < hours; ++h) {
    double y = height;
    for (std::size_t s = 0; s < services.size(); ++s) {
      if (counts[s][h] == 0) continue;
      // With highest at 4, a count of 1 gives a bar of 60. height is a double, so the division
      // keeps its fraction.
      const double bar = height * counts[s][h] / highest;
      // Moving y up before drawing puts each bar on top of the previous service's.
      y -= bar;
      // Over a long history a step falls below one unit (960 / 2161 is about 0.44). The width is
      // then held at 1 so that a lone ban stays visible, and neighbouring columns overlap.
      svg += "<rect x=\"" + number(left + step * static_cast<double>(h)) + "\" y=\"" + number(y) +
             "\" width=\"" + number(std::max(step, 1.0)) + "\" height=\"" + number(bar) +
             "\" fill=\"" + service_colour(s) + "\"><title>" +
             html_escape(iso_time(start_hour + static_cast<time_t>(h) * hour)) + " " +
             html_escape(services[s].empty() ? "-" : services[s]) + ": " +
             std::to_string(counts[s][h]) + "</title></rect>\n";
    }
  }
  svg += "</svg>\n<p class=\"legend\">";
  // Uses the same index as the bars, which is what keeps legend and chart colours matched.
  for (std::size_t s = 0; s < services.size(); ++s)
    svg += "<span><i style=\"background:" + service_colour(s) + "\"></i>" +
           html_escape(services[s].empty() ? "-" : services[s]) + "</span> ";
  return svg + "</p>\n";
}

// title and first_column go in as markup, so they must be fixed text; the row contents are escaped
// here. Rows keep the order they are given in.
std::string table(const std::string& title, const std::string& first_column,
                  const std::vector<std::pair<std::string, tally>>& rows) {
  std::string html = "<h2>" + title + "</h2>\n";
  if (rows.empty()) return html + "<p>None.</p>\n";
  html += "<table><tr><th>" + first_column +
          "</th><th>bans</th><th>time banned</th><th>services</th></tr>\n";
  for (const auto& [name, t] : rows)
    html += "<tr><td>" + html_escape(name) + "</td><td>" + std::to_string(t.bans) + "</td><td>" +
            html_escape(span_text(t.seconds)) + "</td><td>" +
            html_escape(services_text(t.services)) + "</td></tr>\n";
  return html + "</table>\n";
}

}  // namespace

std::string service_colour(std::size_t index) {
  static const char* const palette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                        "#9467bd", "#8c564b", "#e377c2", "#17becf"};
  // The 8 must match the palette's length; index 8 gets the first colour again.
  return palette[index % 8];
}

std::string network_of(const std::string& address) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    // Clearing the last of the four bytes leaves the /24 network.
    bytes[3] = 0;
    return std::string(inet_ntop(AF_INET, bytes, text, sizeof text)) + "/24";
  }
  // An IPv6 ban may be of a network already, so what follows a slash is cut off before parsing.
  // Without a slash, find() gives npos and the whole text is kept.
  const std::string bare = address.substr(0, address.find('/'));
  if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    // The first 8 bytes are the 64 bits kept.
    std::fill(bytes + 8, bytes + 16, 0);
    return std::string(inet_ntop(AF_INET6, bytes, text, sizeof text)) + "/64";
  }
  return address;
}

std::string ipv6_network(const std::string& address, unsigned prefix) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (prefix == 0 || prefix >= 128 || inet_pton(AF_INET6, address.c_str(), bytes) != 1) return "";
  // Clears the host bits one at a time, highest first within each byte. For a prefix of 60, bits
  // 60 to 63 clear the masks 0x08 to 0x01 of byte 7, so 0xff there becomes 0xf0.
  for (unsigned bit = prefix; bit < 128; ++bit)
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return std::string(inet_ntop(AF_INET6, bytes, text, sizeof text)) + "/" + std::to_string(prefix);
}

std::string render_report(const report_input& in) {
  std::set<std::string> service_set;
  std::map<std::string, tally> addresses, networks, origins;
  std::vector<ban_record> current;
  for (const ban_record& r : in.records) {
    service_set.insert(r.service);
    // An active ban counts only the time served so far, and no more than its length. With a start
    // of 1000 and a length of 600 it gives 300 at 1300 and 600 at 2000.
    const time_t length = (r.active() ? std::min(in.now, r.start + r.length) : r.end) - r.start;
    // operator[] creates a tally on first sight. References into a map stay valid as it grows, so
    // taking the three addresses together is sound.
    for (auto* t : {&addresses[r.address], &networks[network_of(r.address)],
                    &origins[r.origin.empty() ? std::string("this host") : r.origin]}) {
      ++t->bans;
      // An end before the start, or a start later than now, adds nothing instead of lowering the
      // sum.
      t->seconds += std::max<time_t>(length, 0);
      t->services.insert(r.service);
    }
    if (r.active()) current.push_back(r);
  }
  const std::vector<std::string> services(service_set.begin(), service_set.end());
  const std::string title = "fendrix on " + in.host;

  // The policy in the head forbids loading anything and allows only inline styles, so a script or
  // image added to this page would not work without changing it.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n<title>" +
      html_escape(title) +
      "</title>\n<style>\n"
      "body{font:14px/1.4 sans-serif;margin:24px;color:#222;background:#fff}\n"
      "table{border-collapse:collapse;margin-bottom:16px}\n"
      "td,th{border-bottom:1px solid #ddd;padding:2px 10px;text-align:left}\n"
      "svg text{font:11px sans-serif;fill:#444}\n"
      ".legend span{margin-right:14px}\n"
      ".legend i{display:inline-block;width:10px;height:10px;margin-right:4px}\n"
      "</style>\n</head>\n<body>\n<h1>" +
      html_escape(title) + "</h1>\n<p>" + html_escape(in.version) + ", " +
      std::to_string(in.records.size()) + " bans in the history, " +
      std::to_string(current.size()) + " active, at " + html_escape(iso_time(in.now)) +
      ".</p>\n<h2>Bans per hour</h2>\n" + chart(in, services);
  html += table("Top offenders", "address", top(addresses, 10));
  html += table("Top networks", "network", top(networks, 10));

  html += "<h2>Current bans</h2>\n";
  if (current.empty()) {
    html += "<p>None.</p>\n";
  } else {
    html +=
        "<table><tr><th>address</th><th>since</th><th>due</th><th>service</th>"
        "<th>reason</th><th>origin</th></tr>\n";
    // These rows keep the order of the history, unlike the ranked tables.
    for (const ban_record& r : current)
      html += "<tr><td>" + html_escape(r.address) + "</td><td>" + html_escape(iso_time(r.start)) +
              "</td><td>" + html_escape(iso_time(r.start + r.length)) + "</td><td>" +
              html_escape(r.service) + "</td><td>" + html_escape(r.reason) + "</td><td>" +
              html_escape(r.origin.empty() ? "this host" : r.origin) + "</td></tr>\n";
    html += "</table>\n";
  }
  html += table("The fleet's share", "origin", top(origins, 20));
  return html + "</body>\n</html>\n";
}

}  // namespace console
