// Needs the throwaway library: the loader must find it before main runs.

extern "C" int zolt_elfdeps_throwaway_answer();

int main() { return zolt_elfdeps_throwaway_answer() == 42 ? 0 : 1; }
