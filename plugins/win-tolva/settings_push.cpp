/* settings_push: the module's pushes into libobs settings, serialised. */
#include "settings_push.h"

#include <mutex>

namespace {

std::recursive_mutex push_mutex;

} // namespace

void settings_push_output(obs_output_t *output, obs_data_t *keys)
{
	std::lock_guard<std::recursive_mutex> lock(push_mutex);
	obs_output_update(output, keys);
}

void settings_push_encoder(obs_encoder_t *encoder, obs_data_t *keys)
{
	std::lock_guard<std::recursive_mutex> lock(push_mutex);
	obs_encoder_update(encoder, keys);
}
