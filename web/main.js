const invoke = window.__BRIMVALE__.core.invoke;

// ---- CloudKit client ----

const CLOUDKIT_ENDPOINT = "@BRIMVALE_CLOUDKIT_ENDPOINT@";
const config = window.BRIMVALE_CONFIG;
const ZONE_ID = { zoneName: "com.apple.coredata.cloudkit.zone" };
const TOKEN_STORAGE_KEY = "ckWebAuthToken";

let webAuthToken = localStorage.getItem(TOKEN_STORAGE_KEY) || "";
let tasks = [];

// ---- Task list, refresh and sign-in view ----

const signinView = document.getElementById("signin-view");
const listView = document.getElementById("list-view");
const taskList = document.getElementById("task-list");
const emptyMessage = document.getElementById("empty-message");
const errorMessage = document.getElementById("error-message");
const taskCount = document.getElementById("task-count");
const signinButton = document.getElementById("signin-button");
const signinStatus = document.getElementById("signin-status");
const refreshButton = document.getElementById("refresh-button");

let copiedRecordName = null;

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

// The text that the view shows for a failure: the message of an error object,
// or the plain text of a refused command.
function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// Sends a command without waiting for its answer; a refusal is dropped.
function sendAndForget(command, args) {
  try {
    Promise.resolve(invoke(command, args)).catch(() => {});
  } catch (error) {
    // A command call that throws is dropped like a refusal.
  }
}

function apiURL(path) {
  const query = new URLSearchParams();
  query.append("ckAPIToken", config.apiToken);
  if (webAuthToken !== "") {
    query.append("ckWebAuthToken", webAuthToken);
  }
  return `${CLOUDKIT_ENDPOINT}/database/1/${config.containerID}/${config.environment}/private/${path}?${query.toString()}`;
}

async function ckRequest(path, body) {
  const answer = await invoke("ck_request", {
    method: body ? "POST" : "GET",
    url: apiURL(path),
    body: body ? JSON.stringify(body) : null
  });
  const response = isObject(answer) ? answer : {};
  let json;
  try {
    json = JSON.parse(response.body);
  } catch (error) {
    json = {};
  }
  return { status: response.status, json: isObject(json) ? json : {} };
}

function failureReason(json, status) {
  return isNonEmptyText(json.serverErrorCode) ? json.serverErrorCode : String(status);
}

function taskFromRecord(record) {
  const fields = isObject(record) && isObject(record.fields) ? record.fields : {};
  const titleField = isObject(fields.CD_title) ? fields.CD_title : {};
  const rawTitle = typeof titleField.value === "string" ? titleField.value : "";
  const title = rawTitle.trim();
  const created = isObject(record) && isObject(record.created) ? record.created : {};
  const timestamp = created.timestamp;
  return {
    recordName: isObject(record) ? record.recordName : undefined,
    title: title !== "" ? title : "無題のタスク",
    createdAt: typeof timestamp === "number" && Number.isFinite(timestamp) ? timestamp : 0
  };
}

async function fetchTasks() {
  const result = [];
  let marker = null;
  do {
    const body = {
      zoneID: ZONE_ID,
      query: { recordType: "CD_TaskItem" },
      desiredKeys: ["CD_title"],
      resultsLimit: 200
    };
    if (marker !== null) {
      body.continuationMarker = marker;
    }
    const { status, json } = await ckRequest("records/query", body);
    if (status === 421) {
      webAuthToken = "";
      localStorage.removeItem(TOKEN_STORAGE_KEY);
      throw new Error("auth");
    }
    if (json.serverErrorCode === "ZONE_NOT_FOUND") {
      return [];
    }
    if (status !== 200) {
      throw new Error("query failed: " + failureReason(json, status));
    }
    const records = Array.isArray(json.records) ? json.records : [];
    for (const record of records) {
      result.push(taskFromRecord(record));
    }
    marker = isNonEmptyText(json.continuationMarker) ? json.continuationMarker : null;
  } while (marker !== null);
  result.sort((a, b) => a.createdAt - b.createdAt || a.title.localeCompare(b.title));
  return result;
}

async function deleteTask(recordName) {
  const { status, json } = await ckRequest("records/modify", {
    zoneID: ZONE_ID,
    operations: [{ operationType: "forceDelete", record: { recordName } }]
  });
  if (status !== 200) {
    throw new Error("delete failed: " + failureReason(json, status));
  }
}

async function ensureSignedIn() {
  const { status, json } = await ckRequest("users/current");
  if (status === 200) {
    return true;
  }
  if (status === 421 && isNonEmptyText(json.redirectURL)) {
    showSignin(json.redirectURL);
    return false;
  }
  showError(`iCloudに接続できませんでした。(${status}) 設定(config.js)を確認してください。`);
  return false;
}

async function refresh() {
  await refreshOnce(true);
}

// `retryOnAuth`: whether a listing refused for its sign-in may run the refresh once more. The
// second run starts without the token; if its listing is refused as well, it is shown as a
// failure instead of running again at once, and again, for ever.
async function refreshOnce(retryOnAuth) {
  clearError();
  try {
    if (!(await ensureSignedIn())) {
      updateBadge(null);
      return;
    }
    tasks = await fetchTasks();
    renderTasks();
    updateBadge(tasks.length);
  } catch (failure) {
    if (failure instanceof Error && failure.message === "auth" && retryOnAuth) {
      await refreshOnce(false);
      return;
    }
    showError("タスクを読み込めませんでした: " + failureText(failure));
  }
}

async function deleteRow(task, deleteButton) {
  deleteButton.disabled = true;
  try {
    await deleteTask(task.recordName);
  } catch (failure) {
    deleteButton.disabled = false;
    showError("削除できませんでした: " + failureText(failure));
    return;
  }
  tasks = tasks.filter((other) => other.recordName !== task.recordName);
  renderTasks();
  updateBadge(tasks.length);
}

function renderTasks() {
  signinView.classList.add("hidden");
  listView.classList.remove("hidden");
  taskCount.textContent = tasks.length > 0 ? `${tasks.length}件` : "";
  emptyMessage.classList.toggle("hidden", tasks.length > 0);
  const rows = document.createDocumentFragment();
  for (const task of tasks) {
    const row = document.createElement("li");
    row.className = "task-row";

    const title = document.createElement("span");
    title.className = "task-title";
    title.textContent = task.title;

    const copied = task.recordName === copiedRecordName;
    const copyButton = document.createElement("button");
    if (copied) {
      copyButton.className = "copied";
    }
    copyButton.title = "コピー";
    copyButton.textContent = copied ? "✓" : "⧉";
    copyButton.addEventListener("click", () => copyTask(task));

    const deleteButton = document.createElement("button");
    deleteButton.title = "削除";
    deleteButton.textContent = "🗑";
    // The later clicks of a double click delete nothing: the first click's redraw can bring the
    // next row's button under the pointer before the second click lands. The count is the
    // platform's own and does not depend on what was drawn in between; a key press counts 0.
    deleteButton.addEventListener("click", (event) => {
      if (event.detail > 1) {
        return;
      }
      deleteRow(task, deleteButton);
    });

    row.append(title, copyButton, deleteButton);
    rows.append(row);
  }
  taskList.replaceChildren(rows);
}

async function copyTask(task) {
  if (!(await copyText(task.title))) {
    showError("コピーできませんでした。");
    return;
  }
  copiedRecordName = task.recordName;
  renderTasks();
  setTimeout(() => {
    if (copiedRecordName === task.recordName) {
      copiedRecordName = null;
      renderTasks();
    }
  }, 1500);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy") === true;
    } catch (commandError) {
      copied = false;
    }
    area.remove();
    return copied;
  }
}

function showError(message) {
  errorMessage.textContent = message;
  errorMessage.classList.remove("hidden");
}

function clearError() {
  errorMessage.classList.add("hidden");
}

function showSignin(redirectURL) {
  signinView.classList.remove("hidden");
  listView.classList.add("hidden");
  signinButton.onclick = async () => {
    signinStatus.textContent = "ブラウザでサインインを待っています…";
    try {
      const token = await invoke("sign_in", { authUrl: redirectURL });
      if (typeof token !== "string") {
        throw new Error(String(token));
      }
      webAuthToken = token;
      localStorage.setItem(TOKEN_STORAGE_KEY, token);
      signinStatus.textContent = "";
      await refresh();
    } catch (failure) {
      signinStatus.textContent = "サインインできませんでした: " + failureText(failure);
    }
  };
}

// ---- Badge drawing ----

function updateBadge(count) {
  sendAndForget("set_badge", { count: typeof count === "number" && count > 0 ? count : 0 });
  updateWindowsOverlay(count);
}

function updateWindowsOverlay(count) {
  if (typeof count !== "number" || !(count > 0)) {
    sendAndForget("set_overlay", { rgba: [], width: 0, height: 0, clear: true });
    return;
  }
  const canvas = document.createElement("canvas");
  canvas.width = 32;
  canvas.height = 32;
  const context = canvas.getContext("2d");
  context.fillStyle = "#e0392b";
  context.beginPath();
  context.arc(16, 16, 16, 0, Math.PI * 2);
  context.fill();
  context.fillStyle = "#ffffff";
  const label = count > 99 ? "99+" : String(count);
  context.font = label.length <= 2 ? "bold 16px sans-serif" : "bold 12px sans-serif";
  context.textAlign = "center";
  context.textBaseline = "middle";
  context.fillText(label, 16, 17);
  const pixels = context.getImageData(0, 0, 32, 32).data;
  sendAndForget("set_overlay", { rgba: Array.from(pixels), width: 32, height: 32, clear: false });
}

// ---- Version pop-over ----

const versionButton = document.getElementById("version-button");
const versionPopover = document.getElementById("version-popover");

function buildTimeText(epoch) {
  if (typeof epoch !== "number" || epoch === 0) {
    return "不明";
  }
  const built = new Date(epoch * 1000);
  if (Number.isNaN(built.getTime())) {
    return "不明";
  }
  return built.toLocaleString("ja-JP", { dateStyle: "medium", timeStyle: "short" });
}

versionButton.addEventListener("click", async () => {
  if (!versionPopover.classList.contains("hidden")) {
    versionPopover.classList.add("hidden");
    return;
  }
  let version;
  try {
    version = await window.__BRIMVALE__.app.getVersion();
  } catch (error) {
    version = "?";
  }
  let epoch;
  try {
    epoch = await invoke("build_epoch", {});
  } catch (error) {
    epoch = 0;
  }
  const built = buildTimeText(epoch);
  versionPopover.textContent = `Brimvale\nバージョン ${version}\nビルド ${built}`;
  versionPopover.classList.remove("hidden");
});

document.addEventListener("click", (event) => {
  if (event.target !== versionButton && !versionPopover.contains(event.target)) {
    versionPopover.classList.add("hidden");
  }
});

// ---- Quit pop-over ----

const quitButton = document.getElementById("quit-button");
const quitPopover = document.getElementById("quit-popover");

// This build's Linux desktop plays the Windows role: the button shows on both.
if (navigator.userAgent.includes("Windows") || navigator.userAgent.includes("Linux")) {
  quitButton.classList.remove("hidden");
}

quitButton.addEventListener("click", () => {
  versionPopover.classList.add("hidden");
  quitPopover.classList.toggle("hidden");
});

document.getElementById("quit-cancel").addEventListener("click", () => {
  quitPopover.classList.add("hidden");
});

document.getElementById("quit-confirm").addEventListener("click", () => {
  sendAndForget("quit_app", {});
});

document.addEventListener("click", (event) => {
  if (event.target !== quitButton && !quitPopover.contains(event.target)) {
    quitPopover.classList.add("hidden");
  }
});

// ---- Refresh triggers ----

refreshButton.addEventListener("click", refresh);
window.addEventListener("focus", refresh);
const pollSeconds = Number(config.pollIntervalSeconds);
// A value that is no finite number falls back to the shortest period, 10 seconds.
setInterval(refresh, Math.max(10, Number.isFinite(pollSeconds) ? pollSeconds : 10) * 1000);
refresh();
