// A process holding one MQTT connection with a will, for tests that kill it:
//   mqttwillclient URL CLIENT_ID TOPIC ONLINE_PAYLOAD WILL_PAYLOAD
// On every connection it publishes ONLINE_PAYLOAD retained on TOPIC and
// prints "connected"; the broker publishes WILL_PAYLOAD retained on TOPIC
// when the process dies.
#include "mqtt/mqttclient.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.size() != 6) {
        QTextStream(stderr)
            << "usage: mqttwillclient URL CLIENT_ID TOPIC ONLINE_PAYLOAD WILL_PAYLOAD\n";
        return 2;
    }
    mqtt::MqttSettings settings;
    settings.url = args.at(1);
    settings.clientId = args.at(2);
    settings.will.topic = args.at(3);
    settings.will.payload = args.at(5).toUtf8();
    settings.will.qos = 1;
    settings.will.retain = true;

    mqtt::MqttClient client;
    QString error;
    if (!client.setSettings(settings, &error)) {
        QTextStream(stderr) << error << '\n';
        return 2;
    }
    const QString topic = args.at(3);
    const QByteArray online = args.at(4).toUtf8();
    QObject::connect(&client, &mqtt::MqttClient::connected,
                     [&] { client.publish(topic, online, 1, true); });
    QObject::connect(&client, &mqtt::MqttClient::published,
                     [&](int) { out << "connected" << Qt::endl; });
    client.connectToBroker();
    return app.exec();
}
