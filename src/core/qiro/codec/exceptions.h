#pragma once
// The codec's error family. Every codec-specific error derives from QIROError.
// PrecisionError and DomainError are declared inside MathError's scope but
// derive from QIROError directly: a handler for MathError does not catch
// them, a handler for QIROError does. Only those two are raised by the codec
// (by its mathematics); argument and file-content checks raise
// std::invalid_argument.

#include <stdexcept>

namespace qiro::codec {

class QIROError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `Name` is a class name, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QIRO_DECLARE_ERROR(Name)  \
  class Name : public QIROError { \
   public:                        \
    using QIROError::QIROError;   \
  }
// NOLINTEND(bugprone-macro-parentheses)

QIRO_DECLARE_ERROR(ConfigurationError);
QIRO_DECLARE_ERROR(InitializationError);
QIRO_DECLARE_ERROR(EncodingError);
QIRO_DECLARE_ERROR(ProcessingError);
QIRO_DECLARE_ERROR(DecodingError);
QIRO_DECLARE_ERROR(BinauralRenderingError);
QIRO_DECLARE_ERROR(HRTFError);
QIRO_DECLARE_ERROR(FileFormatError);
QIRO_DECLARE_ERROR(IOError);
QIRO_DECLARE_ERROR(ValidationError);
QIRO_DECLARE_ERROR(StreamingError);
QIRO_DECLARE_ERROR(ResourceExhaustedError);

#undef QIRO_DECLARE_ERROR

class MathError : public QIROError {
 public:
  using QIROError::QIROError;
  class PrecisionError;  // numerical overflow
  class DomainError;     // argument outside a function's domain
};

class MathError::PrecisionError : public QIROError {
 public:
  using QIROError::QIROError;
};

class MathError::DomainError : public QIROError {
 public:
  using QIROError::QIROError;
};

}  // namespace qiro::codec
