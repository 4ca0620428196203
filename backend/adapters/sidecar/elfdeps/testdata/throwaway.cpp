// A shared library that tests hide to see it reported missing.

extern "C" int zolt_elfdeps_throwaway_answer() { return 42; }
