/*
 * Prints a line for each subscription update, fetching the module's value from KOrlix at that
 * moment because the update carries only the two ids; without an instance or data it prints "(no
 * data)".
 */
#include "ksubscriptionprinter.h"

#include "khostcommands.h"

#include <applib/korlix.h>

#include <QSharedPointer>

void KSubscriptionPrinter::onSubscriptionUpdated(qint64 projectId, qint64 mid)
{
    QString value = QStringLiteral("(no data)");
    if (applib::KOrlix* orlix = applib::KOrlix::getInstance()) {
        if (QSharedPointer<applib::KOrlixData> data = orlix->getData(projectId, mid)) {
            value = data->value;
        }
    }
    printLine(QStringLiteral("subscriber: project %1 module %2 changed, value %3")
                  .arg(projectId)
                  .arg(mid)
                  .arg(value));
}
