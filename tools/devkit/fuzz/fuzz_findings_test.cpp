#include "fuzz_findings.h"

#include <gtest/gtest.h>

namespace {

using devkit::FindingKind;
using devkit::FindingPlace;

// broken_handler at code+0x40..0x50, its lines 33 and 34; parse_record
// after it without a size.
SymbolTable table() {
  SymbolTable t;
  t.symbols = {{SymbolKind::function, DeviceArea::code, 0x40, 0x10, "broken_handler"},
               {SymbolKind::function, DeviceArea::code, 0x50, 0, "parse_record"}};
  t.files = {"fuzz-demo/fuzz_demo.c"};
  t.lines = {{DeviceArea::code, 0x40, 1, 33}, {DeviceArea::code, 0x48, 1, 34}, {DeviceArea::code, 0x60, 1, 0}};
  return t;
}

std::string report(const std::string& what, const std::string& where,
                   const std::string& service = "none in this pass") {
  return "devrunner crash report\n\ntime: 2024-01-01 10:00:00\npass: 2 (Normal)\ncall: the firmware entry\nwhat: " +
         what + "\nwhere: " + where + "\n\nregisters:\n  EIP=10000044\n\nbacktrace:\n  #0 " + where +
         "\n\nlast host service: " + service + "\nsymbols: device.sym (matches the image)\n";
}

TEST(FuzzFindings, PlaceComesFromTheCrashReportNamedByTheTable) {
  const SymbolTable symbols = table();
  struct Case {
    std::string report;
    FindingPlace place;
  };
  const std::string segv = "access violation writing address 0x00000000 (SIGSEGV)";
  const Case cases[] = {
      {report(segv, "code+0x44 broken_handler+0x4 at fuzz-demo/fuzz_demo.c:33"),
       {segv, "code+0x44", "broken_handler", "fuzz-demo/fuzz_demo.c", 33, ""}},
      // The runner's error from a host service: where its caller is.
      {report("the runner's error: CommitAddr outside the data area", "in the runner, in the host service below",
              "CommitAddr(0x1, 0x2) called from code+0x58 parse_record+0x8 at fuzz-demo/fuzz_demo.c:34"),
       {"the runner's error: CommitAddr outside the data area", "code+0x58", "parse_record", "fuzz-demo/fuzz_demo.c",
        34, ""}},
      // Past the last line's sequence: the function alone.
      {report("breakpoint (SIGTRAP)", "code+0x70"), {"breakpoint (SIGTRAP)", "code+0x70", "parse_record", "", 0, ""}},
      {report(segv, "libc.so.6+0x1234"), {segv, "libc.so.6+0x1234", "", "", 0, ""}},
      {report(segv, "code+0x4z4"), {segv, "code+0x4z4", "", "", 0, ""}},
      {"no report at all", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(devkit::crash_report_place(c.report, &symbols), c.place) << c.report;
  EXPECT_EQ(devkit::crash_report_place(cases[0].report, nullptr), (FindingPlace{segv, "code+0x44", "", "", 0, ""}));
}

TEST(FuzzFindings, SourceLineIsOneLineOfARegularFile) {
  const std::string source = std::string(DEVKIT_FUZZ_SOURCE_DIR) + "/fuzz_findings_test.cpp";
  EXPECT_EQ(devkit::source_line(source, 1), "#include \"fuzz_findings.h\"");
  EXPECT_EQ(devkit::source_line(source, 100000), "");
  EXPECT_EQ(devkit::source_line(source, 0), "");
  EXPECT_EQ(devkit::source_line(DEVKIT_FUZZ_SOURCE_DIR, 1), "") << "a folder";
  EXPECT_EQ(devkit::source_line("/dev/zero", 1), "") << "a device never ends";
}

TEST(FuzzFindings, GroupsByFunctionAndLineThenAddressThenWhat) {
  const FindingPlace line33{"a", "code+0x44", "broken_handler", "f.c", 33, ""};
  const FindingPlace line33_elsewhere{"b", "code+0x46", "broken_handler", "f.c", 33, ""};
  const FindingPlace line34{"a", "code+0x48", "broken_handler", "f.c", 34, ""};
  const FindingPlace unnamed{"a", "libc.so.6+0x10", "", "", 0, ""};
  const FindingPlace clean{"no crash when replayed once", "", "", "", 0, ""};
  const std::vector<devkit::Finding> findings{{"i0", FindingKind::crash, line33}, {"i1", FindingKind::crash, unnamed},
                                              {"i2", FindingKind::hang, line33_elsewhere},
                                              {"i3", FindingKind::crash, line34}, {"i4", FindingKind::hang, clean},
                                              {"i5", FindingKind::crash, unnamed}};
  const std::vector<devkit::FindingGroup> groups = devkit::group_findings(findings);
  ASSERT_EQ(groups.size(), 4u);
  const auto inputs = [](const devkit::FindingGroup& group) {
    std::vector<std::string> names;
    for (const devkit::Finding& finding : group.findings) names.push_back(finding.input);
    return names;
  };
  EXPECT_EQ(inputs(groups[0]), (std::vector<std::string>{"i0", "i2"}));
  EXPECT_EQ(inputs(groups[1]), (std::vector<std::string>{"i1", "i5"}));
  EXPECT_EQ(inputs(groups[2]), (std::vector<std::string>{"i3"}));
  EXPECT_EQ(inputs(groups[3]), (std::vector<std::string>{"i4"}));
}

TEST(FuzzFindings, ReportNamesEachGroupsPlaceAndReproduction) {
  devkit::FuzzReport report{"out", true, {}};
  EXPECT_EQ(devkit::report_text(report),
            "devkit fuzz: 0 crashes, 0 hangs (out)\n"
            "  fuzzed blind: the firmware imports no __sanitizer_cov_trace_pc (build it with FUZZ)\n");
  report.blind = false;
  report.groups = devkit::group_findings(
      {{"out/findings/main/crashes/id:000000", FindingKind::crash, {"segv", "code+0x44", "broken_handler", "f.c", 33, ""}},
       {"out/findings/s2/hangs/id:000001", FindingKind::hang, {"segv", "code+0x44", "broken_handler", "f.c", 33, ""}}});
  report.groups[0].reproduction = "out/report/1";
  report.groups[0].reproduction_note = "with DEVRUNNER_POWER_CUT=5, then booted again";
  EXPECT_EQ(devkit::report_text(report),
            "devkit fuzz: 1 crash, 1 hang in 1 place (out)\n"
            "1. crash and hang: broken_handler at f.c:33 (code+0x44)\n"
            "   what: segv\n"
            "   inputs: 2, the first out/findings/main/crashes/id:000000\n"
            "   reproduced by: out/report/1/device.bin (with DEVRUNNER_POWER_CUT=5, then booted again)\n");
  const nlohmann::ordered_json json = devkit::report_json(report);
  EXPECT_EQ(json["groups"][0]["place"]["function"], "broken_handler");
  EXPECT_EQ(json["groups"][0]["place"]["line"], 33);
  EXPECT_EQ(json["groups"][0]["inputs"][1]["kind"], "hang");
  EXPECT_EQ(json["groups"][0]["reproduction"], "out/report/1");
}

}  // namespace
