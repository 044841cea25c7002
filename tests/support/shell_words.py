#!/usr/bin/env python3
"""Prints the simple commands of a shell command line, one a line: the
program, then the long options it names, tab-separated. Used by
tests/docs_commands_test.sh to check a command it does not run.

   shell_words.py 'COMMAND LINE'

Assignments before a program (LD_LIBRARY_PATH=...), the shell's keywords and
cd are left out; a $(...) inside one word stays that word's.
"""
import shlex
import sys

OPERATORS = {"|", "||", "&&", ";", "&", "(", ")", ";;"}
KEYWORDS = {"for", "in", "do", "done", "while", "until", "if", "then", "else", "elif", "fi", "!"}


def commands(line):
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|()")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words, current = [], []
    for token in lexer:
        if token in OPERATORS:
            words.append(current)
            current = []
        else:
            current.append(token)
    words.append(current)
    for command in words:
        # A redirection's target is no argument.
        command = [w for w in command if not w.startswith((">", "<", "2>"))]
        while command and ("=" in command[0].split("/")[0] and not command[0].startswith("-")):
            command = command[1:]
        if command and command[0] == "for":
            command = []  # "for i in 1 2 3": the loop's words, no program
        while command and command[0] in KEYWORDS:
            command = command[1:]
        if not command or command[0] == "cd":
            continue
        options = sorted({w.split("=")[0] for w in command[1:] if w.startswith("--") and len(w) > 2})
        yield command[0], options


for program, options in commands(sys.argv[1]):
    print(program + "\t" + " ".join(options))
