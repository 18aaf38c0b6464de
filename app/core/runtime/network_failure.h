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

// What an error reply of the app's own backend says: its body's message
// (its "detail"), else the sentence for its status; never the JSON itself.
QString replyMessage(int status, const QByteArray& body);

// "<sentence> (<message>)" for an error reply whose body is already
// decoded; "<sentence>" when the body carries no readable message.
QString httpStatusExplained(int status, const QString& body);

// `message` behind `prefix`, the prefix said once.
QString withPrefixOnce(const QString& prefix, const QString& message);

}  // namespace orvane::app
