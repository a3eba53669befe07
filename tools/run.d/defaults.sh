# Defaults of ./tools/run.sh: where each stand-in listens and what the test account holds. The
# script reads this file first; an environment variable of the same name wins.

# The fake streaming service (tools/fake-service/): REST API, web login, event log, content host,
# all over HTTPS with the fake's own test CA, and its RTMP ingest for "Live" and "Recordings".
: "${RUN_FAKE_ADDRESS:=127.0.20.1}"
: "${RUN_FAKE_HTTPS_PORT:=8443}"
: "${RUN_FAKE_RTMP_PORT:=1935}"
# The fake's lifetime in seconds: longer than any run (it also ends with the script).
: "${RUN_FAKE_MAX_SECONDS:=86400}"

# nginx with its RTMP module: what the fake relays of "Live" (on the same application name), pushed
# on under one name that players open.
: "${RUN_NGINX_ADDRESS:=127.0.20.2}"
: "${RUN_NGINX_PORT:=1935}"
: "${RUN_LIVE_APPLICATION:=live}"
: "${RUN_PLAY_APPLICATION:=play}"
: "${RUN_PLAY_NAME:=live}"

# The test account: signed in by this stored token; the web login takes the name and password.
: "${RUN_ACCOUNT:=caster}"
: "${RUN_PASSWORD:=secret}"
: "${RUN_TOKEN:=run-token}"
: "${RUN_STREAMING_KEY:=run-live-key}"

# The private sound server's tone (the default source).
: "${RUN_TONE_HZ:=440}"

# Xvfb when there is no display: its size.
: "${RUN_XVFB_SCREEN:=1920x1080x24}"
