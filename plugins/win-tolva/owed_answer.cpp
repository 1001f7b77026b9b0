/* owed_answer: the one owed-answer protocol of the carriers. */
#include "owed_answer.h"

#include "cancel_job.h"
#include "client_session.h"
#include "http_command.h"

#include <glib.h>

namespace {

gboolean due_step(gpointer data)
{
	struct owed_answer *owed = (struct owed_answer *)data;
	owed->due(owed->data);
	return G_SOURCE_REMOVE;
}

/* On the work's thread: the carrier takes the answer in its own thread. The
 * context outlives the work: a carrier waits for it before it ends. */
void wake(void *data)
{
	struct owed_answer *owed = (struct owed_answer *)data;
	GSource *source = g_idle_source_new();
	g_source_set_callback(source, due_step, owed, nullptr);
	g_source_attach(source, owed->context);
	g_source_unref(source);
}

} // namespace

void owed_answer_init(struct owed_answer *owed, struct _GMainContext *context,
		      void (*due)(void *data), void *data)
{
	*owed = {};
	owed->later = true;
	owed->context = context;
	owed->due = due;
	owed->data = data;
}

int owed_answer_handle(struct owed_answer *owed, struct client_session *session, void *to,
		       uint8_t channel)
{
	session->answers_later = owed->later;
	int result = http_handle_command(session);
	if (!http_command_owes(session))
		return result;
	owed->session = session;
	owed->to = to;
	owed->channel = channel;
	if (owed->context)
		cancel_job_on_done(session->owed, wake, owed);
	return result;
}

bool owed_answer_owed(const struct owed_answer *owed)
{
	return owed->session != nullptr;
}

struct client_session *owed_answer_take(struct owed_answer *owed, bool wait)
{
	struct client_session *session = owed->session;
	if (!session)
		return nullptr;
	if (!http_command_owes(session)) {
		owed->session = nullptr; /* dropped with its session */
		return nullptr;
	}
	if (!wait && !http_command_answer_ready(session))
		return nullptr;
	owed->session = nullptr;
	http_command_answer(session);
	return session;
}

void owed_answer_lost(struct owed_answer *owed, void *to)
{
	if (owed->to == to)
		owed->to = nullptr;
}
