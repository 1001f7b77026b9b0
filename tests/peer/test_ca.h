// A certificate authority made for one test run, and a server certificate
// it signed for 127.0.0.1 and localhost (openssl).
#pragma once

#include <stdlib.h>
#include <string>

struct test_ca {
	std::string ca_cert, server_cert, server_key;

	// Writes the files into `dir`; false when openssl failed. `names`: more
	// DNS names of the server, comma-separated.
	bool make(const std::string &dir, const std::string &names = "")
	{
		std::string alt = "IP:127.0.0.1,DNS:localhost";
		size_t at = 0;
		while (at < names.size()) {
			size_t end = names.find(',', at);
			if (end == std::string::npos)
				end = names.size();
			alt += ",DNS:" + names.substr(at, end - at);
			at = end + 1;
		}
		ca_cert = dir + "/ca.pem";
		server_cert = dir + "/server.pem";
		server_key = dir + "/server.key";
		std::string d = "'" + dir + "'";
		std::string script =
			"set -e; cd " + d + "; "
			"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
			"-keyout ca.key -out ca.pem 2>/dev/null; "
			"openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
			"-keyout server.key -out server.csr 2>/dev/null; "
			"printf 'subjectAltName=" + alt + "\\n' > ext.cnf; "
			"openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
			"-days 2 -extfile ext.cnf -out server.pem 2>/dev/null";
		return system(("bash -c \"" + script + "\"").c_str()) == 0;
	}
};
