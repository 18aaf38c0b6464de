#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>

#include <memory>

#include "core/shell/clipboard_metadata.h"
#include "core/shell/host_channels.h"

using orvane::app::ClipboardMetadataBinding;
using orvane::app::ClipboardMetadataMessenger;
using orvane::app::HostChannels;
using orvane::app::kClipboardChannel;
using orvane::app::MethodResult;

namespace {

const QString kClipboard = QString::fromLatin1(kClipboardChannel);

TEST(HostChannels, UnregisteredChannelGivesNoAnswerAndHandlersGetTheCall) {
    HostChannels channels;
    EXPECT_FALSE(channels.invoke(QStringLiteral("orvane/folders"), QStringLiteral("chooseDirectory")).has_value());

    QString seenMethod;
    QVariant seenArguments;
    channels.setHandler(QStringLiteral("orvane/folders"), [&](const QString& method, const QVariant& arguments) {
        seenMethod = method;
        seenArguments = arguments;
        return MethodResult::success(QStringLiteral("/tmp/x"));
    });
    const auto answer = channels.invoke(QStringLiteral("orvane/folders"), QStringLiteral("chooseDirectory"), 7);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->isSuccess());
    EXPECT_EQ(answer->value.toString(), QStringLiteral("/tmp/x"));
    EXPECT_EQ(seenMethod, QStringLiteral("chooseDirectory"));
    EXPECT_EQ(seenArguments.toInt(), 7);

    channels.setHandler(QStringLiteral("orvane/folders"), {});
    EXPECT_FALSE(channels.hasHandler(QStringLiteral("orvane/folders")));
}

// What the host answers on the clipboard channel, and what the app makes of it.
struct HostAnswerCase {
    const char* name;
    std::optional<MethodResult> answer;  // nullopt: no handler at all
    bool expected;
};

class ClipboardQuestion : public ::testing::TestWithParam<HostAnswerCase> {};

TEST_P(ClipboardQuestion, IsAnsweredByTheHostChannelOnly) {
    const HostAnswerCase& c = GetParam();
    HostChannels channels;
    int calls = 0;
    QString method;
    if (c.answer) {
        channels.setHandler(kClipboard, [&](const QString& m, const QVariant&) {
            ++calls;
            method = m;
            return *c.answer;
        });
    }
    // The clipboard itself says the opposite of the host: only the host counts.
    QGuiApplication::clipboard()->setText(c.expected ? QString() : QStringLiteral("Text"));

    const ClipboardMetadataMessenger messenger(channels);
    EXPECT_EQ(messenger.hasStrings(), c.expected);
    if (c.answer) {
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(method, QStringLiteral("hasStrings"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClipboardQuestion,
    ::testing::Values(HostAnswerCase{"text", MethodResult::success(true), true},
                      HostAnswerCase{"noText", MethodResult::success(false), false},
                      HostAnswerCase{"noHandler", std::nullopt, false},
                      HostAnswerCase{"notImplemented", MethodResult::notImplemented(), false},
                      HostAnswerCase{"error", MethodResult::error(QStringLiteral("E"), QStringLiteral("x")), false},
                      HostAnswerCase{"noValue", MethodResult::success(), false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ClipboardQuestion, WithoutInterceptionQtsClipboardFormatsAnswer) {
    HostChannels channels;  // no host: only Qt's clipboard can answer
    const ClipboardMetadataMessenger messenger(channels, false);
    QGuiApplication::clipboard()->setText(QStringLiteral("Text"));
    EXPECT_TRUE(messenger.hasStrings());
    QGuiApplication::clipboard()->clear();
    EXPECT_FALSE(messenger.hasStrings());
}

QAction* actionNamed(QMenu* menu, const char* name) {
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}

// Counts how often the clipboard's content is read: the paste entry must not need it.
class CountingMime : public QMimeData {
public:
    mutable int reads = 0;
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString& f) const override { return f == QLatin1String("text/plain"); }

protected:
    QVariant retrieveData(const QString&, QMetaType) const override {
        ++reads;
        return QStringLiteral("geheim");
    }
};

TEST(ClipboardBinding, PasteEntryOfTextInputsFollowsTheHostWithoutReadingTheClipboard) {
    auto* mime = new CountingMime();
    QGuiApplication::clipboard()->setMimeData(mime);  // the clipboard owns it

    for (const bool hostSaysText : {true, false}) {
        HostChannels channels;
        channels.setHandler(kClipboard, [hostSaysText](const QString&, const QVariant&) {
            return MethodResult::success(hostSaysText);
        });
        const ClipboardMetadataBinding binding(ClipboardMetadataMessenger(channels, true));

        QLineEdit edit(QStringLiteral("abc"));
        std::unique_ptr<QMenu> menu(binding.contextMenuFor(&edit));
        ASSERT_TRUE(menu);
        QAction* paste = actionNamed(menu.get(), "edit-paste");
        ASSERT_NE(paste, nullptr);
        EXPECT_EQ(paste->isEnabled(), hostSaysText);
        ASSERT_NE(actionNamed(menu.get(), "select-all"), nullptr);
        EXPECT_TRUE(actionNamed(menu.get(), "select-all")->isEnabled());
        EXPECT_FALSE(actionNamed(menu.get(), "edit-copy")->isEnabled());  // nothing selected

        QPlainTextEdit plain;
        std::unique_ptr<QMenu> plainMenu(binding.contextMenuFor(&plain));
        ASSERT_TRUE(plainMenu);
        ASSERT_NE(actionNamed(plainMenu.get(), "edit-paste"), nullptr);
        EXPECT_EQ(actionNamed(plainMenu.get(), "edit-paste")->isEnabled(), hostSaysText);
    }
    EXPECT_EQ(mime->reads, 0);

    // A read-only input offers no paste; other widgets get no menu from the binding.
    HostChannels channels;
    const ClipboardMetadataBinding binding(ClipboardMetadataMessenger(channels, true));
    QLineEdit readOnly;
    readOnly.setReadOnly(true);
    std::unique_ptr<QMenu> menu(binding.contextMenuFor(&readOnly));
    EXPECT_EQ(actionNamed(menu.get(), "edit-paste"), nullptr);
    QWidget plainWidget;
    EXPECT_EQ(binding.contextMenuFor(&plainWidget), nullptr);
}

TEST(ClipboardBinding, PasteFromTheMenuInsertsTheClipboardText) {
    QGuiApplication::clipboard()->setText(QStringLiteral("Praxis"));
    HostChannels channels;
    channels.setHandler(kClipboard, [](const QString&, const QVariant&) { return MethodResult::success(true); });
    const ClipboardMetadataBinding binding(ClipboardMetadataMessenger(channels, true));
    QLineEdit edit;
    std::unique_ptr<QMenu> menu(binding.contextMenuFor(&edit));
    actionNamed(menu.get(), "edit-paste")->trigger();
    EXPECT_EQ(edit.text(), QStringLiteral("Praxis"));
}

}  // namespace
