// The panel's requests: commands as JSON with the token and this page's id, and the event
// stream of status and views.
export const token = document.body.dataset.token;
export const pageId = Array.from(crypto.getRandomValues(new Uint8Array(12)),
                                 (b) => b.toString(36).padStart(2, "0")).join("").slice(0, 20);

// Sends one command; resolves with the panel's answer ({ ok, field, error }), never throws.
export async function command(path, body) {
  try {
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tarsel-Token": token, "X-Tarsel-Page": pageId },
      body: JSON.stringify(body || {}),
    });
    return { status: response.status, ...(await response.json()) };
  } catch (e) {
    return { ok: false, field: "", error: `the panel does not answer: ${e.message}` };
  }
}

// Calls on.open, on.error, on.status(status) and on.view(view) as the stream brings them.
export function listen(on) {
  const events = new EventSource(`/api/events?token=${encodeURIComponent(token)}&page=${pageId}`);
  events.addEventListener("open", () => on.open());
  events.addEventListener("error", () => on.error());
  events.addEventListener("status", (e) => on.status(JSON.parse(e.data)));
  events.addEventListener("view", (e) => on.view(JSON.parse(e.data)));
  return events;
}
