// A parsed push message: the recognised command and its arguments, or why the message
// was rejected (errorCode first: a message rejected after its command was recognised
// keeps op 2).
#pragma once

#include <QString>
#include <QtGlobal>

struct KPellixMessage
{
    enum ErrorCode
    {
        NoError = 0,
        ContentError = 1,  // empty or unparsable content
        MissingMember = 2,
        InvalidValue = 3,
        DuplicatedId = 4,
    };

    int op = 0;
    int errorCode = NoError;
    QString errorMsg;
    qint64 projectId = 0;
    qint64 version = 0;
};
