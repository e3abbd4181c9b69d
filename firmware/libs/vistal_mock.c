/* A stand-in for the display editor plug-in "Vistal.dll", for the end-to-end
 * tests: it exports what the runner looks up, answers predictably and writes
 * one line per call, with its arguments, to vistal_calls.txt in the current
 * folder (appended, so that every run and every call is kept in order):
 *
 *   load                                   the library was loaded
 *   Vistal_edit_create <number>
 *   Vistal_edit_init "<base>" <length> "<device>" <length> <debug> -> <result>
 *   Vistal_display_edit_init <value> -> <result>
 *   Vistal_display_edit_action <value1> <value2> -> <result>
 *   Vistal_edit_destroy
 *   unload                                 the library is being freed
 *
 * Folder texts are written as UTF-8, lengths and values in decimal (the
 * editor number signed, the rest unsigned). Answers: VISTAL_MOCK_INIT_RESULT
 * and VISTAL_MOCK_ACTION_RESULT of device_report.h.
 *
 * Switches, words in vistal_switches.txt in the current folder, read at each
 * Vistal_edit_init: "init_fails" makes every init return 0, "init_fails_once"
 * only the first of the process. Built with VISTAL_MOCK_MISSING_EXPORTS, the
 * library lacks Vistal_edit_destroy and Vistal_display_edit_action. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "device_report.h"

#define VISTAL_EXPORT __attribute__((stdcall))

/* Texts longer than this are cut in the log; the runner's folders are far
 * shorter. */
#define MAX_TEXT_UNITS 4096

/* Binary, so that the Windows build ends its lines as the Linux one does. */
static void log_line(const char* format, ...) {
  FILE* log = fopen("vistal_calls.txt", "ab");
  if (!log) return;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(log, format, arguments);
  va_end(arguments);
  fputc('\n', log);
  fclose(log);
}

/* UTF-16 to UTF-8, pairing surrogates; an unpaired one becomes U+FFFD. */
static void to_utf8(const uint16_t* text, char* out, size_t out_size) {
  size_t used = 0;
  for (size_t i = 0; text && text[i] != 0 && i < MAX_TEXT_UNITS; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    char bytes[4];
    size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = (char)c;
    } else if (c < 0x800) {
      bytes[n++] = (char)(0xC0 | c >> 6);
      bytes[n++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[n++] = (char)(0xE0 | c >> 12);
      bytes[n++] = (char)(0x80 | (c >> 6 & 0x3F));
      bytes[n++] = (char)(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = (char)(0xF0 | c >> 18);
      bytes[n++] = (char)(0x80 | (c >> 12 & 0x3F));
      bytes[n++] = (char)(0x80 | (c >> 6 & 0x3F));
      bytes[n++] = (char)(0x80 | (c & 0x3F));
    }
    if (used + n >= out_size) break;
    memcpy(out + used, bytes, n);
    used += n;
  }
  out[used] = 0;
}

static int switched_on(const char* word) {
  FILE* file = fopen("vistal_switches.txt", "r");
  if (!file) return 0;
  char text[512];
  const size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[length] = 0;
  for (const char* at = strstr(text, word); at; at = strstr(at + 1, word)) {
    const int starts = at == text || strchr(" \t\r\n", at[-1]);
    const char after = at[strlen(word)];
    if (starts && (after == 0 || strchr(" \t\r\n", after))) return 1;
  }
  return 0;
}

__attribute__((constructor)) static void on_load(void) { log_line("load"); }
__attribute__((destructor)) static void on_unload(void) { log_line("unload"); }

VISTAL_EXPORT uint32_t Vistal_edit_create(int32_t editor_number) {
  log_line("Vistal_edit_create %ld", (long)editor_number);
  return 1;
}

VISTAL_EXPORT uint32_t Vistal_edit_init(const uint16_t* base_folder, uint32_t base_length,
                                        const uint16_t* device_folder, uint32_t device_length,
                                        uint32_t editor_debug) {
  static int calls = 0;
  ++calls;
  const int fails = switched_on("init_fails") || (calls == 1 && switched_on("init_fails_once"));
  const uint32_t result = fails ? 0 : 1;
  char base[MAX_TEXT_UNITS * 4];
  char device[MAX_TEXT_UNITS * 4];
  to_utf8(base_folder, base, sizeof base);
  to_utf8(device_folder, device, sizeof device);
  log_line("Vistal_edit_init \"%s\" %lu \"%s\" %lu %lu -> %lu", base, (unsigned long)base_length, device,
           (unsigned long)device_length, (unsigned long)editor_debug, (unsigned long)result);
  return result;
}

VISTAL_EXPORT uint32_t Vistal_display_edit_init(uint32_t value) {
  const uint32_t result = VISTAL_MOCK_INIT_RESULT(value);
  log_line("Vistal_display_edit_init %lu -> %lu", (unsigned long)value, (unsigned long)result);
  return result;
}

#ifndef VISTAL_MOCK_MISSING_EXPORTS
VISTAL_EXPORT uint32_t Vistal_edit_destroy(void) {
  log_line("Vistal_edit_destroy");
  return 1;
}

VISTAL_EXPORT uint32_t Vistal_display_edit_action(uint32_t value1, uint32_t value2) {
  const uint32_t result = VISTAL_MOCK_ACTION_RESULT(value1, value2);
  log_line("Vistal_display_edit_action %lu %lu -> %lu", (unsigned long)value1, (unsigned long)value2,
           (unsigned long)result);
  return result;
}
#endif
