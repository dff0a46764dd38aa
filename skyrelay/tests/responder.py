"""Provisioning service for the skyrelay tests (paho-mqtt).

    responder.py <port> <log file> <reply topic> '<reply json>' [<n>]

With n, "@PAD@" in the reply becomes n letters (a reply too long for an
argument).

Records each request on "/provision/request" in the log (one line each) and
answers it with the reply on the reply topic.
"""
import sys

import paho.mqtt.client as mqtt

port, log, topic, reply = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
if len(sys.argv) > 5:
    reply = reply.replace("@PAD@", "A" * int(sys.argv[5]))


def on_connect(c, userdata, flags, rc):
    c.subscribe("/provision/request", qos=1)
    with open(log, "a") as f:
        f.write("ready\n")


def on_message(c, userdata, msg):
    with open(log, "a") as f:
        f.write(msg.payload.decode() + "\n")
    c.publish(topic, reply, qos=1)


c = mqtt.Client(client_id="provisioner")
c.on_connect = on_connect
c.on_message = on_message
c.connect("127.0.0.1", port)
c.loop_forever()
