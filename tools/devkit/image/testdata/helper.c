// A second object, so that the image is made from objects combined by ld; its
// tentative definition is a COMMON symbol (compiled with -fcommon).
int helper_calls;

__attribute__((noinline)) int helper_add(int a, int b) {
  ++helper_calls;
  return a + b;
}
