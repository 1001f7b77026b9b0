/* cmdline: Windows command lines, split by the rules of CommandLineToArgvW. */
#pragma once

#include <string>
#include <vector>

namespace plat {

/* The arguments of a command line. The first (the program) ends at the next
 * blank or, when it starts with a quote, at the next quote, and knows no
 * backslash escapes. Later ones: blanks and tabs separate outside quotes;
 * 2n backslashes before a quote give n backslashes and the quote opens or
 * closes quoting, 2n+1 give n backslashes and a literal quote; other
 * backslashes are literal; "" inside quotes is a literal quote. An empty or
 * blank command line has no arguments. */
std::vector<std::string> cmdline_split(const std::string &command_line);

/* One argument written so that cmdline_split gives it back whole (not for
 * the program, the first argument): unchanged when it is not empty and holds
 * no blank, tab, line break or quote; otherwise in quotes, with a quote
 * written \" and the backslashes before a quote or the closing quote
 * doubled. */
std::string cmdline_quote(const std::string &arg);

/* The first argument; false when there is none. */
bool cmdline_first_arg(const std::string &command_line, std::string *out);

} // namespace plat
