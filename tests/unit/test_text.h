// Small text helpers of the tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_text {

// Reads the whole file in one copy from the stream's buffer into a string.
inline std::string read_file(const std::filesystem::path &p)
{
	std::ifstream f(p);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Each byte becomes two lowercase digits, high half first: 167 gives 167 >> 4 = 10 ('a') and 167 &
// 15 = 7, so "a7".
inline std::string hex(const std::string &text)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	// Taking bytes as unsigned char keeps values above 127 from shifting as negative numbers and
	// indexing outside digits.
	for (unsigned char c : text) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

} // namespace test_text
