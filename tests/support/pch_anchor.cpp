// Compiled once with the precompiled header that every test program reuses.
