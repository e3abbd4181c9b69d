/* Linked into a firmware built with --coverage. Its counter descriptions
   name the function that merges arc counters, and a description whose merge
   function is null counts as no counters at all, so the name must resolve to
   something in the firmware. The runner merges the counters itself, in its
   own process, and never calls this one. Compile it without --coverage. */

void __gcov_merge_add(long long* counters, unsigned count) {
  (void)counters;
  (void)count;
}
