// Prompt cleaning: rewrites a developer's rough task text into a tidy one without changing what
// it asks for. Chat abbreviations and missing apostrophes are fixed ("u", "dont", "pls"), a word
// typed twice in a row is dropped, polite filler goes ("I want you to", "can you please"),
// "I don't want you to" becomes "Do not", requests chained with "also", "and also",
// "additionally" or "plus" become numbered steps, sentences are capitalised and the text ends
// with punctuation; runs of spaces and blank lines shrink. Nothing else changes.
//
// Code stays as typed (optimize/code_words): text between backticks is out of every step's reach,
// and a word that looks like code ("retry.py", "getUser", "src/u/main.rs") is never capitalised,
// followed by an added full stop, or taken for a typo.
//
// Every pattern goes through optimize/regex (the engine's \w, \s, \b and case rules).
// Pure; safe on any thread; throws nothing but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::optimize {

// The cleaned task (UTF-8 in and out; bytes that are not UTF-8 read as U+FFFD).
std::string clean(std::string_view task);

}  // namespace tavrik::optimize
