/* Session descriptions shown in the log: the ICE password and the TURN
 * passwords of "a=relay" lines are replaced by "***". */
#pragma once

/* A new text (g_free it); NULL for NULL. */
char *sdp_redact(const char *sdp);
