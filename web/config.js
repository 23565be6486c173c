window.BRIMVALE_CONFIG = {
  // CloudKitコンテナの識別子(iPhone・Apple Watchアプリと同じコンテナ)
  containerID: "@BRIMVALE_CK_CONTAINER@",
  // CloudKit Web ServicesのAPIトークン。CloudKit Consoleでこのコンテナ用に作成し、
  // サインインのコールバックには cloudkit-icloud.com.vesk.brimvale://callback を指定する
  apiToken: "@BRIMVALE_CK_API_TOKEN@",
  // CloudKitの環境: Xcodeから直接インストールしたアプリとデータを共有するなら "development"、
  // TestFlight・App Store版のアプリと共有するなら "production"
  environment: "@BRIMVALE_CK_ENVIRONMENT@",
  // 一覧を定期的に更新する間隔(秒)。10未満は10秒として扱う
  pollIntervalSeconds: @BRIMVALE_POLL_INTERVAL_SECONDS@
};
