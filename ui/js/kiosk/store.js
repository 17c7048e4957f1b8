// A settings store: the values a page shows, read from a route and written
// through the route that owns them. `save` resolves only when the route has
// accepted the change; its refusal is passed to the caller unchanged.

export class Store {
  constructor(load, save) {
    this._load = load;
    this._save = save;
    this.values = {};
    this.loaded = false;
    this.loadError = null;
    this.persistent = new Set();
    this.page = new Set();
  }

  get(key) {
    return this.loaded ? this.values[key] : undefined;
  }

  async refresh() {
    try {
      this.values = (await this._load()) || {};
      this.loaded = true;
      this.loadError = null;
    } catch (err) {
      this.loadError = err;
      throw err;
    } finally {
      this.notify();
    }
    return this.values;
  }

  // A refused save is followed by a fresh read, so every control shows what
  // the server holds (some routes keep part of a change they then report as
  // failed, such as a setting saved before the Spout output could not start).
  async save(patch) {
    let result;
    try {
      result = await this._save(patch);
    } catch (err) {
      await this.refresh().catch(() => {});
      throw err;
    }
    Object.assign(this.values, patch);
    this.notify();
    return result;
  }

  // Values told by the server (a live message), not written by us.
  merge(patch) {
    Object.assign(this.values, patch);
    this.notify();
  }

  watch(fn, { persistent = false } = {}) {
    (persistent ? this.persistent : this.page).add(fn);
    return () => {
      this.persistent.delete(fn);
      this.page.delete(fn);
    };
  }

  clearPageWatchers() {
    this.page.clear();
  }

  notify() {
    for (const fn of [...this.persistent, ...this.page]) fn(this.values);
  }
}
