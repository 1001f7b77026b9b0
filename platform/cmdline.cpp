/*
 * Splits and quotes Windows command lines. cmdline_split reads the program by a simpler rule than
 * the arguments after it. cmdline_quote writes one argument so that split returns it whole.
 * cmdline_first_arg is split reduced to the program.
 */
#include "cmdline.h"

namespace plat {

namespace {

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

} // namespace

std::vector<std::string> cmdline_split(const std::string &line)
{
	std::vector<std::string> args;
	size_t i = 0, n = line.size();
	while (i < n && is_blank(line[i]))
		i++;
	if (i == n)
		return args;

	/* The program: no escapes. */
	std::string arg;
	// A quoted program runs to the next quote, which is dropped; an unclosed quote takes the rest
	// of the line.
	if (line[i] == '"') {
		i++;
		while (i < n && line[i] != '"')
			arg += line[i++];
		if (i < n)
			i++;
	} else {
		while (i < n && !is_blank(line[i]))
			arg += line[i++];
	}
	args.push_back(arg);
	while (i < n && is_blank(line[i]))
		i++;

	while (i < n) {
		arg.clear();
		bool quoted = false;
		while (i < n && (quoted || !is_blank(line[i]))) {
			char c = line[i];
			// Example: three backslashes then a quote give one backslash and a literal quote (3/2
			// = 1, odd); four give two backslashes and the quote toggles quoting.
			if (c == '\\') {
				size_t count = 0;
				while (i < n && line[i] == '\\') {
					count++;
					i++;
				}
				if (i < n && line[i] == '"') {
					arg.append(count / 2, '\\');
					if (count % 2) {
						arg += '"';
						i++;
					}
				} else {
					arg.append(count, '\\');
				}
			} else if (c == '"') {
				// Inside quotes, "" is one literal quote and quoting stays on.
				if (quoted && i + 1 < n && line[i + 1] == '"') {
					arg += '"';
					i += 2;
				} else {
					quoted = !quoted;
					i++;
				}
			} else {
				arg += c;
				i++;
			}
		}
		args.push_back(arg);
		while (i < n && is_blank(line[i]))
			i++;
	}
	return args;
}

std::string cmdline_quote(const std::string &arg)
{
	// An empty argument is still quoted, so it comes back as "" instead of vanishing.
	if (!arg.empty() && arg.find_first_of(" \t\r\n\v\"") == std::string::npos)
		return arg;
	std::string out = "\"";
	size_t backslashes = 0;
	for (char c : arg) {
		if (c == '\\') {
			backslashes++;
			continue;
		}
		// Example: a\"b gives "a\\\"b": one backslash before a quote becomes three, then the
		// quote.
		out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
		backslashes = 0;
		out += c;
	}
	out.append(2 * backslashes, '\\');
	return out + "\"";
}

bool cmdline_first_arg(const std::string &command_line, std::string *out)
{
	std::vector<std::string> args = cmdline_split(command_line);
	if (args.empty())
		return false;
	*out = args[0];
	return true;
}

} // namespace plat
