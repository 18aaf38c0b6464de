#pragma once
// Qt's network failures in the words staff read (see transport_error.h in
// common): a German sentence that says what to check, Qt's own text in
// parentheses; an HTTP error reply by its status and the message its body
// carries, never the body itself.
#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include "orvane/common/transport_error.h"

namespace orvane::app {

common::TransportFailure networkFailureKind(QNetworkReply::NetworkError code);
common::TransportFailure socketFailureKind(QAbstractSocket::SocketError code);

// "<sentence> (<technical>)".
QString networkFailureText(QNetworkReply::NetworkError code, const QString& technical);
QString socketFailureText(QAbstractSocket::SocketError code, const QString& technical);

// "<sentence> (HTTP <status>: <message>)".
QString httpFailureText(int status, const QByteArray& body);

// The one form of an HTTP error whose opening words a screen fixes
// ("Server meldete HTTP 422", "Whisper-Download: HTTP 404"): "<fixed>:
// <German sentence for the status> (<the body's message>)", never the body's
// JSON; the parentheses are left out when the body carries no message.
QString httpErrorText(const QString& fixed, int status, const QByteArray& body);
// The same form with a sentence of the caller's own.
QString httpErrorText(const QString& fixed, const QString& sentence, const QString& detail);
// The German sentence for an HTTP error status.
QString httpStatusSentence(int status);
// The message an error reply's body carries; empty when none is readable.
QString httpBodyMessage(const QByteArray& body);

// "<sentence> (<message>)" for an error reply whose body is already
// decoded; "<sentence>" when the body carries no readable message.
QString httpStatusExplained(int status, const QString& body);

// A URL as it may be shown or logged: user information replaced by "***".
QString maskedUrl(const QString& url);

// `message` behind `prefix`, the prefix said once.
QString withPrefixOnce(const QString& prefix, const QString& message);

}  // namespace orvane::app
