/* xauth: the X authority cookies of the X servers this process starts.
 *
 * Each server gets a random MIT-MAGIC-COOKIE-1 in a file of its own (0600,
 * in a 0700 folder of this process under $XDG_RUNTIME_DIR or /tmp); the
 * server is started with -auth on it, so it refuses every client without the
 * cookie. Programs started on that server's display get that file as their
 * XAUTHORITY. This process's own connections (libobs' capture among them)
 * find the cookies through its XAUTHORITY, which names a file of the same
 * folder holding every running server's cookie followed by the entries of
 * the file it named before. Each cookie's entry is the one `xauth` writes
 * for a local display: FamilyLocal with this host's name and the display's
 * number. XAUTHORITY is set once, when the first server answers, and stays
 * (other threads read the environment): only the file behind it changes, and
 * once the last server is gone it holds the entries named before alone. */
#pragma once

#include <string>

namespace plat {

/* A new cookie in a new file for a server about to start: false (errno set)
 * when it cannot be made. */
bool xauth_server_file(std::string *path);
/* The server of that file answers on `display` (":N"): the file names it,
 * and this process's connections find its cookie. */
bool xauth_server_ready(const std::string &path, const std::string &display);
/* The server ended: its file is removed, and so is its cookie from this
 * process's file. */
void xauth_server_gone(const std::string &path);
/* What a program started on `display` gets as XAUTHORITY: true when it must
 * be set to *value (empty: removed), false when the inherited value stays. */
bool xauth_for_program(const std::string &display, std::string *value);

} // namespace plat
