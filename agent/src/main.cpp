// lantrix, the TALO Agent. Start-up grows with the agent; for now it only
// reports what it is.
#include <cstdio>

int main() {
  std::puts("TALO Agent: nothing to run yet");
  return 0;
}
