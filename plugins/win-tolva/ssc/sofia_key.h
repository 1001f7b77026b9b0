/* sofia-sip's thread key, owned from load time (run as a constructor of the
 * module and of every program that links its objects). Programs that link
 * the objects from an archive name the symbol (-Wl,--undefined) so that it
 * is linked in. */
#pragma once

extern "C" void sofia_key_own(void);
