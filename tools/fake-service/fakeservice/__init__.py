"""The streaming service's fake: its RTMP ingest commands, HTTP endpoints and chat, for tests."""
