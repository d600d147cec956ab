# Deployment settings compiled into the library (service keys, nonce, default endpoints).
