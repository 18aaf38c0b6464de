#pragma once
// The voice bot's default system prompt and the texts its migration uses.
#include <QString>

namespace orvane::app::backend {

// The current default: the opening, the heading and eleven rules.
QString defaultSystemPrompt();
// The default of revision 1: the same text through rule 8.
QString revisionOneSystemPrompt();
// Appended once to a custom prompt of revision 1: rules 9 to 11 under their own heading.
QString systemPromptSupplement();

}  // namespace orvane::app::backend
