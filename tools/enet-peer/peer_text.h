/* The text form of bytes in the peer tool's lines: \r, \n, \\ and \xHH
 * stand for bytes that would break a line. Its users read and write lines in
 * this form. */
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

inline std::string peer_text_unescape(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '\\' || i + 1 == text.size()) {
			out += text[i];
			continue;
		}
		char c = text[++i];
		if (c == 'r')
			out += '\r';
		else if (c == 'n')
			out += '\n';
		else if (c == 'x' && i + 2 < text.size()) {
			out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
			i += 2;
		} else
			out += c;
	}
	return out;
}

inline std::string peer_text_escape(const std::string &bytes)
{
	std::string out;
	char hex[8];
	for (unsigned char c : bytes) {
		if (c == '\r')
			out += "\\r";
		else if (c == '\n')
			out += "\\n";
		else if (c == '\\')
			out += "\\\\";
		else if (c < 0x20 || c >= 0x7f) {
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else
			out += (char)c;
	}
	return out;
}
