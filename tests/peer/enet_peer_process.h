/* Drives tools/enet-peer (stock ENet in its own process) line by line. */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

class EnetPeerProcess {
public:
	/* `extra`: more options of the tool (such as --dump FILE). */
	EnetPeerProcess(const std::string &host, int port, const char *bind_to = nullptr,
			const std::vector<std::string> &extra = {})
	{
		int to_child[2], from_child[2];
		if (pipe(to_child) != 0 || pipe(from_child) != 0)
			return;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
		posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
		posix_spawn_file_actions_addclose(&actions, to_child[1]);
		posix_spawn_file_actions_addclose(&actions, from_child[0]);
		std::string port_text = std::to_string(port);
		std::vector<const char *> argv = {TOLVA_ENET_PEER, "--host", host.c_str(),
						  "--port", port_text.c_str()};
		if (bind_to) {
			argv.push_back("--bind");
			argv.push_back(bind_to);
		}
		for (const std::string &option : extra)
			argv.push_back(option.c_str());
		argv.push_back(nullptr);
		if (posix_spawn(&pid_, TOLVA_ENET_PEER, &actions, nullptr, (char **)argv.data(),
				environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
		close(to_child[0]);
		close(from_child[1]);
		in_ = fdopen(to_child[1], "w");
		out_ = fdopen(from_child[0], "r");
	}

	~EnetPeerProcess()
	{
		if (in_) {
			fputs("quit\n", in_);
			fclose(in_);
		}
		if (out_)
			fclose(out_);
		if (pid_ > 0) {
			int status;
			waitpid(pid_, &status, 0);
		}
	}

	bool running() const { return pid_ > 0 && in_ && out_; }

	/* Ends the tool at once, as a player's machine that goes away: its
	 * socket closes without a word to the server. */
	void kill_now()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			int status;
			waitpid(pid_, &status, 0);
			pid_ = -1;
		}
		if (in_)
			fclose(in_);
		if (out_)
			fclose(out_);
		in_ = out_ = nullptr;
	}

	/* Sends one command and returns its answer line. */
	std::string ask(const std::string &command)
	{
		fprintf(in_, "%s\n", command.c_str());
		fflush(in_);
		char line[65536 * 4];
		if (!fgets(line, sizeof(line), out_))
			return "";
		std::string answer = line;
		while (!answer.empty() && answer.back() == '\n')
			answer.pop_back();
		return answer;
	}

private:
	pid_t pid_ = -1;
	FILE *in_ = nullptr;
	FILE *out_ = nullptr;
};
