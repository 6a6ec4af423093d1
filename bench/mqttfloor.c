/* gorvy-bench-mqttfloor: both ends of a fleet command through the broker,
 * in C on libmosquitto (MQTT 5, TCP_NODELAY as the bridge and zuhost set it).
 *
 *   gorvy-bench-mqttfloor echo --port N --robot ROBOT --reply-file FILE
 *       the floor of a robot's bridge: subscribes to zu/v1/ROBOT/cmd and
 *       answers every command that names a response topic with the bytes of
 *       FILE (bench/host-side.sh gives it the bridge's own reply to the same
 *       command, so the sizes match) and the command's correlation data, at
 *       QoS 1, as the bridge does; parses nothing. Prints "ready" once
 *       subscribed and runs until killed.
 *   gorvy-bench-mqttfloor ask --port N --robot ROBOT [--round-trips N] [--print-reply]
 *       a controller: sends the batch "write inControlA, write inControlB,
 *       read outControl" (the values taking turns between (0.5, 0.25) and
 *       (0.25, 0.5)) to zu/v1/ROBOT/cmd at QoS 1 with a response topic under
 *       zu/v1/ROBOT/reply/ and correlation data, one after the other, and
 *       times each from its publish to its reply in. Every reply must be ok.
 *       The first command is sent again until it is answered ok (the robot
 *       coming online) for at most kOnlineWaitS; then kWarmupRoundTrips
 *       untimed ones. --print-reply prints the first ok reply and stops.
 *
 * The broker is 127.0.0.1:N, without a user. */
#define _GNU_SOURCE
#include "floorcommon.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdint.h>

static const char kProgram[] = "gorvy-bench-mqttfloor";
static const char kReplyTag[] = "benchfloor"; /* the controller's level under reply/ */
static const int kKeepAliveS = 60;
static const int kQos = 1;                 /* commands and replies, as docs/mqtt.md has them */
static const int kCommandTimeoutMs = 5000; /* a command's reply waited for */
static const int kOnlineWaitS = 30;
static const int kRetryPauseMs = 100;
static const int kLoopStepMs = 100;
static const int kWarmupRoundTrips = 20;

/* What the callbacks share with the main loop. */
struct State {
    int subscribed;
    uint64_t awaited;   /* the correlation data of the command waited for */
    int answered;
    char *reply;        /* its reply's payload, NUL-terminated (ask) */
    const char *echo;   /* the fixed reply (echo) */
    size_t echoLength;
};

static void on_subscribe(struct mosquitto *mosq, void *data, int mid, int count, const int *granted)
{
    (void)mosq, (void)mid;
    struct State *state = data;
    if (count < 1 || granted[0] > 2)
        floor_die(kProgram, "the broker refused the subscription");
    state->subscribed = 1;
}

static void on_echo(struct mosquitto *mosq, void *data, const struct mosquitto_message *message,
                    const mosquitto_property *properties)
{
    (void)message;
    struct State *state = data;
    char *topic = NULL;
    void *correlation = NULL;
    uint16_t correlationLength = 0;
    if (!mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &topic, false))
        return; /* no response topic: no reply, as the bridge */
    mosquitto_property *reply = NULL;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationLength, false))
        mosquitto_property_add_binary(&reply, MQTT_PROP_CORRELATION_DATA, correlation, correlationLength);
    mosquitto_publish_v5(mosq, NULL, topic, (int)state->echoLength, state->echo, kQos, false, reply);
    mosquitto_property_free_all(&reply);
    free(topic);
    free(correlation);
}

static void on_reply(struct mosquitto *mosq, void *data, const struct mosquitto_message *message,
                     const mosquitto_property *properties)
{
    (void)mosq;
    struct State *state = data;
    void *correlation = NULL;
    uint16_t length = 0;
    if (!mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false))
        return;
    uint64_t id = 0;
    if (length == sizeof id)
        memcpy(&id, correlation, sizeof id);
    free(correlation);
    if (length != sizeof id || id != state->awaited)
        return; /* a late reply to one given up on */
    free(state->reply);
    state->reply = malloc((size_t)message->payloadlen + 1);
    if (!state->reply)
        floor_die(kProgram, "out of memory");
    memcpy(state->reply, message->payload, (size_t)message->payloadlen);
    state->reply[message->payloadlen] = '\0';
    state->answered = 1;
}

/* Runs the client's loop until *FLAG is set or TIMEOUT_MS have passed; 1 if set. */
static int loop_until(struct mosquitto *mosq, const int *flag, long long timeoutMs)
{
    const long long deadline = floor_now_ns() + timeoutMs * kNsPerMs;
    while (!*flag) {
        if (floor_now_ns() >= deadline)
            return 0;
        const int rc = mosquitto_loop(mosq, kLoopStepMs, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            floor_die(kProgram, "the connection to the broker broke: %s", mosquitto_strerror(rc));
    }
    return 1;
}

static struct mosquitto *connect_to(int port, struct State *state)
{
    mosquitto_lib_init();
    struct mosquitto *mosq = mosquitto_new(NULL, true, state);
    if (!mosq)
        floor_die(kProgram, "mosquitto_new failed");
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_subscribe_callback_set(mosq, on_subscribe);
    const int rc = mosquitto_connect_bind_v5(mosq, "127.0.0.1", port, kKeepAliveS, NULL, NULL);
    if (rc != MOSQ_ERR_SUCCESS)
        floor_die(kProgram, "cannot connect to the broker at 127.0.0.1:%d: %s", port, mosquitto_strerror(rc));
    return mosq;
}

static void subscribe(struct mosquitto *mosq, struct State *state, const char *topic)
{
    if (mosquitto_subscribe_v5(mosq, NULL, topic, kQos, 0, NULL) != MOSQ_ERR_SUCCESS ||
        !loop_until(mosq, &state->subscribed, kCommandTimeoutMs))
        floor_die(kProgram, "cannot subscribe to %s", topic);
}

/* Sends the batch with correlation ID; 1 when its reply came within the timeout. */
static int ask(struct mosquitto *mosq, struct State *state, const char *cmdTopic,
               const char *replyTopic, uint64_t id)
{
    const int turn = (int)(id & 1);
    char body[512];
    const int length = snprintf(
        body, sizeof body,
        "{\"ops\":["
        "{\"op\":\"write\",\"component\":\"gorvyMotorControl\",\"object\":\"inControlA\",\"value\":%s},"
        "{\"op\":\"write\",\"component\":\"gorvyMotorControl\",\"object\":\"inControlB\",\"value\":%s},"
        "{\"op\":\"read\",\"component\":\"gorvyMotorControl\",\"object\":\"outControl\"}]}",
        turn ? "0.25" : "0.5", turn ? "0.5" : "0.25");
    mosquitto_property *properties = NULL;
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, replyTopic);
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, &id, sizeof id);
    state->awaited = id;
    state->answered = 0;
    const int rc = mosquitto_publish_v5(mosq, NULL, cmdTopic, length, body, kQos, false, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS)
        floor_die(kProgram, "cannot publish: %s", mosquitto_strerror(rc));
    return loop_until(mosq, &state->answered, kCommandTimeoutMs);
}

static void usage(void)
{
    fprintf(stderr,
            "usage: %s echo --port N --robot ROBOT --reply-file FILE\n"
            "       %s ask --port N --robot ROBOT [--round-trips N] [--print-reply]\n",
            kProgram, kProgram);
    exit(kFloorExitUsage);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const int echo = strcmp(argv[1], "echo") == 0;
    if (!echo && strcmp(argv[1], "ask") != 0)
        usage();
    int port = 0, printReply = 0;
    long roundTrips = 1;
    const char *robot = NULL, *replyFile = NULL;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--robot") == 0 && i + 1 < argc)
            robot = argv[++i];
        else if (strcmp(argv[i], "--reply-file") == 0 && i + 1 < argc && echo)
            replyFile = argv[++i];
        else if (strcmp(argv[i], "--round-trips") == 0 && i + 1 < argc && !echo)
            roundTrips = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--print-reply") == 0 && !echo)
            printReply = 1;
        else
            usage();
    }
    if (port <= 0 || !robot || (echo && !replyFile) || roundTrips <= 0)
        usage();

    char cmdTopic[256], replyTopic[256];
    snprintf(cmdTopic, sizeof cmdTopic, "zu/v1/%s/cmd", robot);
    snprintf(replyTopic, sizeof replyTopic, "zu/v1/%s/reply/%s", robot, kReplyTag);
    struct State state = {0, 0, 0, NULL, NULL, 0};
    struct mosquitto *mosq = connect_to(port, &state);

    if (echo) {
        char *reply = floor_read_file(kProgram, replyFile, &state.echoLength);
        while (state.echoLength > 0 && reply[state.echoLength - 1] == '\n')
            reply[--state.echoLength] = '\0';
        state.echo = reply;
        mosquitto_message_v5_callback_set(mosq, on_echo);
        subscribe(mosq, &state, cmdTopic);
        printf("ready\n");
        fflush(stdout);
        const int rc = mosquitto_loop_forever(mosq, -1, 1);
        floor_die(kProgram, "the connection to the broker broke: %s", mosquitto_strerror(rc));
    }

    mosquitto_message_v5_callback_set(mosq, on_reply);
    subscribe(mosq, &state, replyTopic);
    uint64_t id = 1;
    /* Until the robot answers ok: its bridge may not be subscribed yet, or
     * its module not connected. */
    const long long online = floor_now_ns() + kOnlineWaitS * kNsPerS;
    while (!ask(mosq, &state, cmdTopic, replyTopic, id++) || !floor_all_status_ok(state.reply)) {
        if (floor_now_ns() >= online)
            floor_die(kProgram, "no ok reply from %s within %d s: %s", robot, kOnlineWaitS,
                      state.reply ? state.reply : "(none)");
        const struct timespec pause = {0, kRetryPauseMs * kNsPerMs};
        nanosleep(&pause, NULL);
    }
    if (printReply) {
        printf("%s\n", state.reply);
    } else {
        long long *ns = malloc(sizeof *ns * (size_t)roundTrips);
        if (!ns)
            floor_die(kProgram, "out of memory");
        for (long i = -kWarmupRoundTrips; i < roundTrips; ++i) {
            const long long t0 = floor_now_ns();
            if (!ask(mosq, &state, cmdTopic, replyTopic, id++))
                floor_die(kProgram, "no reply within %d ms", kCommandTimeoutMs);
            if (i >= 0)
                ns[i] = floor_now_ns() - t0;
            if (!floor_all_status_ok(state.reply))
                floor_die(kProgram, "refused: %s", state.reply);
        }
        floor_print_summary("fleet batch through the broker", ns, (size_t)roundTrips);
        free(ns);
    }
    free(state.reply);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
