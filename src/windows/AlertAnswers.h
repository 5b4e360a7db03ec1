// The alert members beyond the four the engine names: a button and the two
// check boxes. Values are single bits of RDLAnswer, so an answer is tested
// for membership with contains().
#pragma once

#include "engine/AppDelegateServices.h"

namespace korimo {

inline constexpr RDLAnswer changePasswordAnswer = static_cast<RDLAnswer>(0x1000);
inline constexpr RDLAnswer retryAnswer = static_cast<RDLAnswer>(0x40);
inline constexpr RDLAnswer applyAllAnswer = static_cast<RDLAnswer>(0x8000);
inline constexpr RDLAnswer dontShowAnswer = static_cast<RDLAnswer>(0x10000);

}  // namespace korimo
