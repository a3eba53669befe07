#pragma once
// A test program started again as a child process in a role of its own ("another process writes
// the store"), without GoogleTest: the role is a function of the test file, registered by name,
// and the shared test mains run it instead of the tests when TESSARINE_TEST_CHILD_ROLE names it.
// Unlike a test filtered to one case, a role is no test: a full run lists nothing that only skips.
//
//   TESSARINE_CHILD_ROLE(writeStore) { ...; return 0; }     // in the test file
//   testing_support::ChildProcess child;
//   child.start(testing_support::childRoleCommand("writeStore"), log);   // TESSARINE_TEST_CHILD_ROLE set
//
// Threads: roles register during static initialisation; childRoleCommand on the thread that then
// starts the child (it sets the variable in this process's environment for the start).

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using ChildRole = int (*)();

// Registers the role under the name; answers true (for a static initialiser).
bool registerChildRole(const char* name, ChildRole role);

// In main: when TESSARINE_TEST_CHILD_ROLE is set, the exit status of that role (127 when no role
// has that name); otherwise nothing, and the tests run.
std::optional<int> runChildRoleIfAsked();

// The command that starts this program in the role. Sets TESSARINE_TEST_CHILD_ROLE in this
// process's environment; call clearChildRole() once the child has started.
std::vector<std::string> childRoleCommand(const std::string& name);
void clearChildRole();

} // namespace testing_support

#define TESSARINE_CHILD_ROLE(name)                                                                       \
    static int name##ChildRole();                                                                        \
    [[maybe_unused]] static const bool name##ChildRoleRegistered =                                       \
        testing_support::registerChildRole(#name, &name##ChildRole);                                     \
    static int name##ChildRole()
