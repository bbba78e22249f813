// A cross-process change channel: notify() is emitted whenever any process of the user
// changes what the channel watches. It is emitted on a wait thread; connect with an
// automatic or queued connection.
#pragma once

#include <QObject>
#include <QString>

class KCrossProcessNotify : public QObject
{
    Q_OBJECT
public:
    // `name`: the channel key (the path of the watched settings file).
    explicit KCrossProcessNotify(const QString& name, QObject* parent = nullptr);
    ~KCrossProcessNotify() override;

    QString name() const { return m_name; }

    // Starts watching; the base does nothing.
    virtual void start();

signals:
    void notify();

protected:
    const QString m_name;
};
