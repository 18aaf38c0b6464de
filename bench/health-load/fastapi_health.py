"""The anchor server: FastAPI on uvicorn answering GET /health with the body
in the file named by HEALTH_BODY_FILE, as a plain (blocking) route like the
speech server's own status routes."""
import json
import os

from fastapi import FastAPI

with open(os.environ["HEALTH_BODY_FILE"], encoding="utf-8") as f:
    BODY = json.load(f)

app = FastAPI()


@app.get("/health")
def health():
    return BODY
