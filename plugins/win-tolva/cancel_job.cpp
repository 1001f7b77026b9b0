/* cancel_job: a /cancel's work on a thread of its own. */
#include "cancel_job.h"

#include "process_cleanup.h"

#include <obs-module.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

struct cancel_job {
	std::thread thread;
	std::atomic<bool> done{false};
	int left = 0;
	/* Who is told once the work is done; guarded by `mutex`, as is the
	 * moment the work ends. */
	std::mutex mutex;
	void (*tell)(void *param) = nullptr;
	void *tell_param = nullptr;
};

int cancel_job_work(void)
{
	/* First the games, and the launches not yet begun: a launch thread
	 * still waiting starts nothing after this. */
	int left = kill_all_process(0);
	/* A launcher still counting down would start the cancelled game: it
	 * is told to quit here, whatever happens to the player's stream (the
	 * RTSP client may stay, or another player's may). Once it took the
	 * message (or was ended) it starts no game; one its count-down started
	 * before that, in the same instant as this cancel, is ended by the
	 * clean-up after it. */
	if (cancel_launcher() > 0)
		left = kill_all_process(0);
	return left;
}

struct cancel_job *cancel_job_start(void)
{
	cancel_job *job = new (std::nothrow) cancel_job;
	if (!job)
		return nullptr;
	try {
		job->thread = std::thread([job] {
			int left = cancel_job_work();
			void (*tell)(void *);
			void *param;
			{
				std::lock_guard<std::mutex> lock(job->mutex);
				job->left = left;
				job->done.store(true);
				tell = job->tell;
				param = job->tell_param;
			}
			if (tell)
				tell(param);
		});
	} catch (...) {
		blog(LOG_WARNING, "cancel: no thread for the cancel's work");
		delete job;
		return nullptr;
	}
	return job;
}

void cancel_job_on_done(struct cancel_job *job, void (*done)(void *param), void *param)
{
	{
		std::lock_guard<std::mutex> lock(job->mutex);
		if (!job->done.load()) {
			job->tell = done;
			job->tell_param = param;
			return;
		}
	}
	done(param);
}

bool cancel_job_done(const struct cancel_job *job)
{
	return job->done.load();
}

int cancel_job_finish(struct cancel_job *job)
{
	job->thread.join();
	int left = job->left;
	delete job;
	return left;
}
