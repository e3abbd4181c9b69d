#ifndef FIRMWARE_TEST_RESOLVER_H
#define FIRMWARE_TEST_RESOLVER_H
/* The resolver test firmware: one entry (resolver_entry.c) and three
 * resolvers, one that answers (resolver_answers.c), one that fails
 * (resolver_fails.c) and one that faults (resolver_faults.c), each linked
 * with the entry into an image of its own. */

#include "device_host.h"

/* Notes what the runner handed the resolver, for the entry to report. */
void note_resolver_call(const ResolverMessage* message, const ResolverContext* context);

/* The id and selector of a request (the id is big-endian in the request). */
uint32_t request_id(const ResolverRequest* request);

/* The firmware tag, given by each resolver's file. */
extern const uint32_t resolver_firmware_tag;

#endif
