// The exception hierarchy of the system. Failures travel as exceptions up to
// the caller that started the run (the workbench worker or the CLI), which
// shows one clear message.
#pragma once

#include <stdexcept>
#include <string>

namespace mireval {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A pattern that does not compile, or a match that the regex engine aborted.
class RegexError : public Error {
public:
    using Error::Error;
};

// The masking policy cannot be read or has the wrong shape.
class PolicyError : public Error {
public:
    using Error::Error;
};

// An input document cannot be read, decoded or written.
class DocumentError : public Error {
public:
    using Error::Error;
};

}  // namespace mireval
