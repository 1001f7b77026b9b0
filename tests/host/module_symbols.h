// Functions of the module that the test host loaded, found by their symbol
// names (the module's C++ names). The test shares the module's state only
// through these: linking the module's objects would give a second copy.
#pragma once

#include <dlfcn.h>

template <class F> bool module_symbol(const char *name, F &fn)
{
	void *module = dlopen(TOLVA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
	if (!module)
		return false;
	fn = (F)dlsym(module, name);
	dlclose(module);
	return fn != nullptr;
}
