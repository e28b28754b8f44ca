/*
 * Feeds made-up group and mount tables to locateHierarchy and compares the folder it finds, and
 * whether that is a cgroup2 one, with a table of cases.
 */
#include "platform/control_group.h"

#include <gtest/gtest.h>

namespace QZ::Platform {
namespace {

TEST(ControlGroup, LocatesOurGroupInEveryKindOfLayout) {
  const std::string unified = "30 24 0:26 / /cg/all rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string separate =
      "31 24 0:27 / /cg/cpuset rw - cgroup cgroup rw,cpuset\n"
      "32 24 0:28 / /cg/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
      "33 24 0:29 /box /cg/memory rw - cgroup cgroup rw,memory\n";
  // The mount's root comes off the group's path and the rest goes behind the mount point, so
  // /box/inner under root /box gives /cg/memory/inner. The root must match a whole path component,
  // which /boxer does not.
  const struct {
    const char* controller;
    const char* groups;
    std::string mounts;
    std::optional<Hierarchy> expected;
  } cases[] = {
      {"memory", "0::/a:b.service\n", unified, Hierarchy{"/cg/all/a:b.service", true}},
      {"cpu", "0::/\n", unified, Hierarchy{"/cg/all", true}},
      {"cpu", "3:cpuset:/x\n2:cpu,cpuacct:/y\n0::/z\n", unified + separate, Hierarchy{"/cg/cpu/y", false}},
      {"memory", "4:memory:/box/inner\n", separate, Hierarchy{"/cg/memory/inner", false}},
      {"memory", "4:memory:/boxer\n", separate, std::nullopt},
      {"memory", "0::/\n", "", std::nullopt},
      {"memory", "", unified, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(locateHierarchy(c.controller, c.groups, c.mounts), c.expected) << c.groups;
}

}  // namespace
}  // namespace QZ::Platform
