// Compiles the shared precompiled header of the test programs (an executable, so that its
// code-model options are those of the test programs).
int main() {
  return 0;
}
