/* Link-time defaults. A function marked LUMO_WEAK is a default that any
 * other definition of the same name replaces: the application's, or that of
 * a module of the core. Defaults live only in the source files named
 * <module>_defaults.cpp, which make the archive lumo_defaults. The build
 * names every default as undefined at the start of each link and puts
 * lumo_defaults after everything else, so the linker meets a real
 * definition, wherever it sits, before the default. The list is in
 * docs/architecture.md. */
#ifndef LUMO_UTILS_WEAK_H
#define LUMO_UTILS_WEAK_H

#define LUMO_WEAK __attribute__((weak))

#endif
