// Receives subscriptionUpdated for the modules named on the command line and prints the
// module's current value.
#pragma once

#include <QObject>

class KSubscriptionPrinter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void onSubscriptionUpdated(qint64 projectId, qint64 mid);
};
