#pragma once
// The user's own temporary folder "tessarine-<uid>" inside the system temporary folder, where the
// downloaded archive and the broadcaster's copy of the updater live. A shared temporary folder is
// writable by every user: under fixed names there, another user could put a file or a link of
// their own where the archive or the updater will be and have it installed or started. So the
// folder is made 0700 and, before every use, checked to be a real folder (not a link) that this
// user owns and nobody else can enter; anything else is refused, never repaired.
//
// Threads: any.

#include <optional>
#include <string>

// The folder's path with a closing "/", made when missing; nothing when it cannot be made or
// fails a check (the reason in *failure). `parent` is the folder to make it in (with or without a
// closing "/"); empty: the system temporary folder (TMPDIR, else /tmp).
std::optional<std::string> privateTemporaryDirectory(std::string* failure = nullptr, const std::string& parent = {});
