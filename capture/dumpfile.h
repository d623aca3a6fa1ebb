// Keeping the previous dump file at start: each generation gains a ".o"
// (dump, dump.o, dump.o.o, ...). Nothing deletes an old generation.
#pragma once

// Moves the dump file named fname, if there is one, to fname + ".o", after
// moving that name on first, down the whole chain. Logs what it found; the
// start-up goes on whatever happens here.
void save_dumpfile(const char* fname);
