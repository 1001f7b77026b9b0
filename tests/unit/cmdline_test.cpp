// Windows command lines split as CommandLineToArgvW does.
#include "cmdline.h"

#include <gtest/gtest.h>

namespace {

struct split_case {
	const char *line;
	std::vector<std::string> args;
};

TEST(Cmdline, SplitsLikeWindows)
{
	const split_case cases[] = {
		{"", {}},
		{"  \t ", {}},
		{"game.exe", {"game.exe"}},
		{"\"C:\\Program Files\\g.exe\" -x", {"C:\\Program Files\\g.exe", "-x"}},
		// The program knows no escapes; its quotes end at the next quote.
		{"C:\\dir\\g.exe a", {"C:\\dir\\g.exe", "a"}},
		{"\"a\\\"b c", {"a\\", "b", "c"}},
		{"\"a\"b c", {"a", "b", "c"}},
		{"g.exe \"b c\" d", {"g.exe", "b c", "d"}},
		{"g.exe\targ1\t\targ2", {"g.exe", "arg1", "arg2"}},
		// Backslashes before a quote: 2n give n and a quote, 2n+1 give n and a literal quote.
		{"g.exe a\\\\\\\"b", {"g.exe", "a\\\"b"}},
		{"g.exe a\\\\\"b c\"", {"g.exe", "a\\b c"}},
		{"g.exe \\\\\\\\\"x y\"", {"g.exe", "\\\\x y"}},
		// Other backslashes are literal.
		{"g.exe a\\b\\\\c\\", {"g.exe", "a\\b\\\\c\\"}},
		// Empty arguments, and "" inside quotes.
		{"g.exe \"\" x \"\"", {"g.exe", "", "x", ""}},
		{"g.exe \"a\"\"b\"", {"g.exe", "a\"b"}},
		{"g.exe \"x y\"z  ", {"g.exe", "x yz"}},
		{"g.exe \"open", {"g.exe", "open"}},
	};
	for (const split_case &c : cases)
		EXPECT_EQ(plat::cmdline_split(c.line), c.args) << "line: " << c.line;
}

// A quoted argument comes back whole from the split; plain ones stay as
// they are.
TEST(Cmdline, QuotedArgumentsSplitBackWhole)
{
	struct quote_case {
		std::string arg, quoted;
	};
	const quote_case cases[] = {
		{"player", "player"},
		{"C:\\dir\\", "C:\\dir\\"},
		{"", "\"\""},
		{"two words", "\"two words\""},
		{"pa\"ss", "\"pa\\\"ss\""},
		{"a\\\"b", "\"a\\\\\\\"b\""},
		{"end\\ x\\", "\"end\\ x\\\\\""},
		{"-x\t\"\" y", "\"-x\t\\\"\\\" y\""},
		{"line\nbreak", "\"line\nbreak\""},
	};
	for (const quote_case &c : cases) {
		std::string q = plat::cmdline_quote(c.arg);
		EXPECT_EQ(q, c.quoted) << "argument: " << c.arg;
		std::vector<std::string> args = plat::cmdline_split("steam.exe -login " + q + " " + q);
		EXPECT_EQ(args, (std::vector<std::string>{"steam.exe", "-login", c.arg, c.arg}))
			<< "argument: " << c.arg;
	}
}

TEST(Cmdline, FirstArgument)
{
	std::string first;
	EXPECT_TRUE(plat::cmdline_first_arg("\"/opt/My Store/store.exe\" -run 5", &first));
	EXPECT_EQ(first, "/opt/My Store/store.exe");
	EXPECT_FALSE(plat::cmdline_first_arg("   ", &first));
}

} // namespace
