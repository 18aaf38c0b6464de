#pragma once
// The app's one transient notice: a dark label at the bottom of the window,
// shown for 4 s. Every screen shows its notices here.
#include <QString>

class QWidget;

namespace orvane::app::ui {

inline constexpr int kNoticeMilliseconds = 4000;

// The background: the app's dark grey, or green / red for an outcome.
enum class NoticeTone { Plain, Success, Failure };

// Shows `text` at the bottom of the window `from` belongs to, replacing the
// notice shown there before.
void showNotice(QWidget* from, const QString& text, NoticeTone tone = NoticeTone::Plain);
// The tone of the notice shown now.
NoticeTone currentNoticeTone(const QWidget* from);
// The notice shown in that window now; empty once it is gone.
QString currentNotice(const QWidget* from);

}  // namespace orvane::app::ui
