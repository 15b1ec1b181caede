// Stand-in page until the real one is built: asks for the status once and shows it.
const root = document.getElementById("root");

const title = document.createElement("div");
title.className = "title";
title.textContent = "Korvanta VPN";

const status = document.createElement("div");
status.className = "status";
status.textContent = "Загрузка…";

root.append(title, status);

window.__KORVANTA__.invoke("get_status", {}).then(
  (s) => {
    status.textContent = s.connected ? "Подключено" : "Отключено";
    status.classList.toggle("connected", s.connected);
  },
  (e) => {
    status.textContent = String(e);
    status.classList.add("failed");
  },
);

window.__KORVANTA__.invoke("plugin:event|listen", {
  event: "connection-status",
  target: { kind: "Any" },
  handler: window.__KORVANTA__.callback((s) => {
    status.textContent = s.connected ? "Подключено" : "Отключено";
    status.classList.toggle("connected", s.connected);
  }),
});
