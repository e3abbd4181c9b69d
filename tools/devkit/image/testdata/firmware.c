// One of everything `devkit image` links: host services and library imports,
// code, data and non-volatile addresses, an absolute value, resolver values,
// references, a jump table in .rodata, bss, and (with digest.S) digest slots.
#define STDCALL __attribute__((stdcall))
#define NVOL __attribute__((section(".nvol_init")))

extern int STDCALL CommitAddr(unsigned start, unsigned length, unsigned kind);
extern unsigned STDCALL GetCodeBaseAddr(void);
extern int puts(const char* text);     // bound to libc.so.6 by the tests
extern int my_function(int value);     // bound to my_lib.dll by the tests
extern int helper_add(int a, int b);   // helper.c
extern char device_resolve_0001_02[];  // values from the resolver
extern char device_resolve_BEEF_7F[];
extern char abs_value[];               // absolute.S

static const char greeting[] = "hello from the device";
const char* const messages[] = {greeting, "second message"};

int counter = 3;
int* counter_pointer = &counter;
const char* greeting_pointer = greeting;
char* absolute_pointer = abs_value + 8;
char* resolved[2] = {device_resolve_0001_02, device_resolve_BEEF_7F};
int device_data_ref = 5;
int table[64];

NVOL int nvol_counter = 7;
NVOL int* nvol_pointer = &nvol_counter;
NVOL int device_nvol_ref = 9;

void device_code_ref1(void) {}

unsigned short device_resolver(void* message, void* context) {
  (void)message;
  (void)context;
  return 0;
}

NVOL unsigned short (*nvol_resolver)(void*, void*) = device_resolver;

static int step(unsigned state) {
  switch (state & 7) {
    case 0: return counter;
    case 1: return helper_add(counter, 2);
    case 2: return my_function(counter);
    case 3: return *counter_pointer * 5;
    case 4: return nvol_counter + 11;
    case 5: return (int)GetCodeBaseAddr();
    default: return -1;
  }
}

void STDCALL device_main(unsigned boot_state) {
  CommitAddr(GetCodeBaseAddr(), 4096, 2);
  puts(messages[boot_state & 1]);
  table[boot_state & 63] = step(boot_state);
}
