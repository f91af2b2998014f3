// Included before every fuzz source. clang 14 reports __cpp_concepts as 201907, so
// libstdc++ 12 hides std::expected; raising the value shows it. <variant> must come in first,
// with the true value: at 202002 it would use conditionally trivial destructors, which clang
// 14 cannot compile.
#include <variant>
#undef __cpp_concepts
#define __cpp_concepts 202002L
